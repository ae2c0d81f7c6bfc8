// The server that an engine is installed on: reached over ssh as the user
// reaches it from a terminal, or this machine itself. Scripts are handed over
// as one shell text; every value enters a script through shq or shjoin.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "platform/process.hpp"

namespace vorn::cmd {

// One shell word that a POSIX shell reads back as exactly `value`.
std::string shq(std::string_view value);
// Shell text that a POSIX shell reads back as exactly these words.
std::string shjoin(const std::vector<std::string>& words);

// A process made by installHost::command, run by its caller.
struct RemoteProcess {
  ContextPtr ctx;
  platform::ProcessSpec spec;
  std::string where;  // the host, or "this machine", for the trace
  // Runs it to its end (the context kills it).
  Error Run() const;
};

struct installHost {
  installHost() = default;
  explicit installHost(std::string h, std::string c = "") : host(std::move(h)), control(std::move(c)) {}

  std::string host;     // the ssh destination as given; empty: this machine
  std::string control;  // an ssh control socket for a shared connection; empty: none

  // The host, or "this machine".
  std::string String() const;
  // The run of `script` there; with `interactive` its standard input is
  // this program's (the script may ask questions).
  RemoteProcess command(const ContextPtr& ctx, const std::string& script, bool interactive) const;
  // Runs `script` there and gives what it wrote to standard output in `out`
  // (also when it fails). `input`, when not null, is its standard input;
  // `taken`, when set, is told of each piece of it as the script takes it.
  Error output(const ContextPtr& ctx, const std::string& script, const std::string* input, std::string& out,
               const std::function<void(size_t n)>& taken = nullptr) const;
  // "https://NAME/" for the host name the ssh configuration resolves the
  // destination to, or empty text.
  std::string sshAddress(const ContextPtr& ctx) const;
  // Shares one ssh connection between the runs of this value, through a
  // socket in a private directory made here.
  Error shareConnection();
  // Ends a shared connection, and removes the socket's directory when this
  // program made it.
  void close();

  // The arguments of ssh for `script`; `terminal` asks for a pseudo-terminal.
  std::vector<std::string> sshArgs(const std::string& script, bool terminal) const;

 private:
  platform::ProcessSpec spec(const std::string& script, bool terminal) const;
  std::string ownDir_;  // the control socket's directory, when made here
};

}  // namespace vorn::cmd
