// Small text helpers used everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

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
// ASCII case-insensitive order: below, equal to or above zero as `a` in
// lower case sorts before, with or after `b` in lower case.
int CompareFold(std::string_view a, std::string_view b);
// The words of a line: the text split at runs of ASCII white space.
std::vector<std::string_view> Fields(std::string_view s);
// The lines of a text, split at each line feed (the last one may be empty).
std::vector<std::string_view> Lines(std::string_view s);
// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or
// values beyond U+10FFFF).
bool ValidUTF8(std::string_view s);
// Text from outside made safe to show at a terminal: control characters
// (C0 but tab, DEL, the C1 controls U+0080 to U+009F) and bytes that are not
// well-formed UTF-8 are shown escaped, as \x1b or \u009b, so they can never
// act as terminal sequences. Anything else is kept as it is.
std::string Visible(std::string_view s);
// At most `max` characters of `s` (UTF-8), followed by "..." when cut.
std::string Shorten(std::string_view s, size_t max);
// A whole decimal number, with an optional sign, that fits a long long;
// nothing for anything else. Never throws.
std::optional<long long> ParseInt(std::string_view s);

// Refused wherever an engine address is taken: a user name or password in it.
extern const Error ErrAddressCredentials;
// ErrAddressCredentials when the address holds a user part ("user:pw@host"),
// else no error. The message never repeats the address.
Error CheckAddress(std::string_view url);

}  // namespace vorn
