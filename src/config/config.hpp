// The contexts file: one context per engine, one of them current.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vorn::config {

struct Config {
  std::string URL;
  std::string Token;
  long long TokenExpires = 0;
  std::string Username;
  std::string Account;
  std::string Certificate;

  const std::string& Name() const { return name; }
  // True when there is a token that has not run out.
  bool SessionValid() const;
  // The next Save stores the present URL (not the one read from the file).
  void PersistURL() { persist = true; }
  // Stores this one context, keeping every other one in the file.
  Error Save() const;

  // Not stored.
  std::string name;
  std::string origURL;
  bool persist = false;
};

struct File {
  std::string CurrentContext;
  std::map<std::string, Config> Contexts;

  std::vector<std::string> Names() const;
  Error Save() const;
  // False when the file on disk exists but did not decode; such a file is
  // never overwritten.
  bool damaged = false;
};

// The settings directory, or empty text when none can be found.
std::string Dir();
// The path of config.json, or an error when there is no settings directory.
Result<std::string> Path();
// Reads the file; never fails.
File LoadFile();
// Re-reads the file, applies `change` and writes it, all under the file's
// lock, so that concurrent saves are kept. Refuses a file that does not decode.
Error Update(const std::function<Error(File&)>& change);
// The named context, or the current one for an empty name.
Result<Config> Load(const std::string& name);
std::string NormalizeURL(std::string_view url);

}  // namespace vorn::config
