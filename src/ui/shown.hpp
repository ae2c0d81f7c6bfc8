// Text from outside as the terminal shows it: control characters escaped,
// measured in characters, blank text shown as a dash.
#pragma once

#include <string>
#include <string_view>

namespace vorn::cmd {

// The number of characters a terminal shows, escape sequences left out.
size_t visibleLen(std::string_view text);
// The text, or "-" when it is blank.
std::string dash(std::string_view text);
// The text, or `fallback` when it is blank.
std::string orElse(std::string_view text, std::string_view fallback);
// Text from outside that may run over several lines: each line shown as
// Visible shows it, the line breaks kept.
std::string visibleLines(std::string_view text);
// The text without white space (Unicode spaces included) at either end.
std::string_view trimSpace(std::string_view text);

// Whether Visible would change the text, or it holds a tab.
bool needsEscape(std::string_view text);
// A table cell as shown: control characters escaped, and a tab, which would
// throw the columns out, as a blank.
std::string cellText(std::string_view text);
// Text as a table cell shows it: the text itself when it needs no change,
// else `scratch` made so.
std::string_view ShowCell(std::string_view text, std::string& scratch);
// Blanks that take a cell `have` characters wide to `want`.
void pad(std::string& out, size_t have, size_t want);

}  // namespace vorn::cmd
