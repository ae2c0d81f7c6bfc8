// Child processes: start a program found on the search path, feed its
// standard input and collect its standard output at the same time, and end
// it with the command's context. The child starts with every signal at its
// default disposition and none blocked, whatever this program set.
#pragma once

#include <functional>
#include <string>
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
};

// Runs the program to its end under `ctx` and reaps it. With captureStdout,
// `out` receives what it wrote, also when the run fails. The error: the
// program could not start, it exited non-zero or by a signal, it stopped
// reading its input before all of it was written, or `ctx` ended (the child
// is then killed and reaped before this returns).
Error RunProcess(const ContextPtr& ctx, const ProcessSpec& spec, std::string* out = nullptr);

}  // namespace vorn::platform
