// Questions and secrets at the terminal. Questions and echo go to stderr.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorn::cmd {

extern const Error ErrLeftAlone;    // "left alone"
extern const Error ErrInterrupted;  // "interrupted"

// Go ahead (no error) or stop. -y answers yes; no console without -y fails.
Error confirm(const std::string& question);
// True for the answers that go ahead: y or yes in any case, blanks around.
bool answeredYes(std::string_view answer);
// A yes/no question that -y does not answer: true only when the user at the
// terminal answers yes. Without a terminal nothing is asked, and it is no.
bool askTrust(const std::string& question);
// One line of the answer, trimmed. Never fails.
std::string prompt(const std::string& question);
// A secret: masked at a console, one plain line from a pipe.
Result<std::string> promptSecret(const std::string& question);
// The masked line editor over raw file descriptors (echo written to `echoFd`).
// Returns the characters typed in `text`; when the input ends or fails before
// a line end, `text` holds what was typed and the error is returned too.
Error readMasked(int inFd, int echoFd, std::string& text);

}  // namespace vorn::cmd
