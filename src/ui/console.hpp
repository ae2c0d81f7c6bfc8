// Layer ui (src/ui/): the terminal - console and colour, tables, details, JSON
// output, units, questions and secrets, the transfer counter, and the options
// that shape them. It may use api, config, release, cli, platform and core,
// and knows nothing of resources, commands or the shell.
//
// The terminal this run writes to: whether each stream is a console, whether
// output may be coloured, the style sequences, and the two output streams.
// Results go to standard output, everything else to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorn::cmd {

bool stdoutIsTTY();
bool stdinIsTTY();
bool stderrIsTTY();

// True when --plain is off, NO_COLOR is unset or empty and stdout is a console.
bool styled();

namespace sgr {
inline constexpr std::string_view bold = "\x1b[1m";
inline constexpr std::string_view dim = "\x1b[2m";
inline constexpr std::string_view red = "\x1b[31m";
inline constexpr std::string_view green = "\x1b[32m";
inline constexpr std::string_view yellow = "\x1b[33m";
inline constexpr std::string_view reset = "\x1b[0m";
}  // namespace sgr

// The text in the style `seq` (one of sgr) when styled() says so.
std::string paint(std::string_view seq, std::string_view text);
std::string bold(std::string_view text);
std::string dimmed(std::string_view text);
// The text in the style `seq` whatever the output: for layouts that decide
// for themselves whether they are styled.
std::string wrap(std::string_view seq, std::string_view text);
// The colour of a status word (empty for empty text).
std::string_view statusColour(std::string_view word);
// The word coloured by its status; control characters in it are shown escaped.
std::string statusPaint(std::string_view word);

// Where a piece of output goes.
using OutSink = std::function<Error(std::string_view)>;

// Writes all of the text to standard output; the error of a failed write.
Error writeOut(std::string_view text);
// While `into` is set, what writeOut is given is kept there instead of
// written, for a step that reads a command's whole output (--jq); nullptr
// writes to standard output again.
void keepOut(std::string* into);
// Writes text to stdout / stderr, unbuffered with respect to each other.
void out(std::string_view text);
void errOut(std::string_view text);

}  // namespace vorn::cmd
