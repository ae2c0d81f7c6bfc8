// Layer config (src/config/): the contexts file. It uses core and platform.
//
// The contexts file: one context per engine, one of them current.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/context.hpp"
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
  // Stores this one context, keeping every other one in the file. A wait for
  // another process's save ends with `ctx`.
  Error Save(const ContextPtr& ctx = nullptr) const;

  // Members a newer vorn wrote that this one does not know, kept as they were.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();

  // Not stored.
  std::string name;
  std::string origURL;
  bool persist = false;
};

struct File {
  std::string CurrentContext;
  std::map<std::string, Config> Contexts;

  std::vector<std::string> Names() const;
  Error Save(const ContextPtr& ctx = nullptr) const;
  // Top-level members this vorn does not know, kept as they were.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  // False when the file on disk exists but did not decode; such a file is
  // never overwritten.
  bool damaged = false;
};

// The settings directory, or empty text when none can be found.
std::string Dir();
// The path of config.json, or an error when there is no settings directory.
Result<std::string> Path();
// The largest contexts file read; a larger one counts as damaged.
constexpr size_t kMaxFileSize = size_t{16} << 20;
// How long a save waits for another process's save at most.
constexpr std::chrono::seconds kLockWait{10};

// Reads the file; never fails. Only a regular file of at most kMaxFileSize
// is read; anything else reads as damaged.
File LoadFile();
// Re-reads the file, applies `change` and writes it, all under the file's
// lock, so that concurrent saves are kept. Refuses a file that does not decode.
// The wait for the lock ends with `ctx`, or after kLockWait.
Error Update(const std::function<Error(File&)>& change, const ContextPtr& ctx = nullptr);
// The named context, or the current one for an empty name.
Result<Config> Load(const std::string& name);
std::string NormalizeURL(std::string_view url);

}  // namespace vorn::config
