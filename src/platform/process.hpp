// Child processes: start a program found on the search path, feed its
// standard input and collect its standard output at the same time, and end
// it with the command's context. The child starts with every signal at its
// default disposition and none blocked, whatever this program set, and
// without the secrets this program was given in its environment.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vorn::platform {

struct ProcessSpec {
  std::string program;            // looked up on PATH unless it holds a "/"
  std::vector<std::string> args;  // the arguments after the program's name
  // Standard input: this program's own, the bytes of `input`, or nothing
  // (/dev/null).
  bool inheritStdin = false;
  bool hasInput = false;
  std::string input;
  // Standard output is collected when set; otherwise it is this program's.
  // Standard error is this program's, or collected with standard output
  // when both are set.
  bool captureStdout = false;
  bool stderrToStdout = false;
  // Told of each piece of `input` as the program takes it, when set.
  std::function<void(size_t n)> inputTaken = nullptr;
  // Told of each piece of collected output as it comes, when set.
  std::function<void(size_t n)> outputSeen = nullptr;
  // How long the program may take; zero: as long as the context lasts.
  std::chrono::milliseconds limit{0};
};

// True for an environment variable that holds a secret (VORN_PASSWORD,
// VORN_TOTP, VORN_REGISTRY_PASSWORD, a token and the like): no child is
// given one.
bool SecretVariable(std::string_view name);
// This program's environment without the secret variables, for a child.
std::vector<std::string> ChildEnvironment();

// Runs the program to its end under `ctx` and reaps it. With captureStdout,
// `out` receives what it wrote, also when the run fails. The error: the
// program could not start, it exited non-zero or by a signal, it stopped
// reading its input before all of it was written, or `ctx` ended (the child
// is then killed and reaped before this returns).
//
// Ending a child ends everything it started: asked to end, then killed,
// and this returns only once all of it is gone (or, for processes this
// program may not signal, after a while). Without a terminal in whose
// foreground this program runs, the child gets a process group of its own,
// and the whole group is ended; at a terminal it shares this program's group
// (it may ask there, and the keys' signals reach it), and the processes
// descended from it are ended one by one.
Error RunProcess(const ContextPtr& ctx, const ProcessSpec& spec, std::string* out = nullptr);

}  // namespace vorn::platform
