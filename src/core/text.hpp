// Small text helpers used everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// The text in double quotes with Go-style escapes (the %q form of messages).
std::string Quote(std::string_view s);
// White space removed at both ends.
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);
// ASCII lower case.
std::string ToLower(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);
// The words of a line: the text split at runs of ASCII white space.
std::vector<std::string_view> Fields(std::string_view s);
// The lines of a text, split at each line feed (the last one may be empty).
std::vector<std::string_view> Lines(std::string_view s);

}  // namespace vorn
