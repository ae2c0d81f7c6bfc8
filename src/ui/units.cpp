/*
 * Turns numbers held as text into short display strings. The size, time and span functions parse
 * through parseNumber and give "" when it finds no number, while mb and yesNo work on the text
 * itself. humanBytes and humanKB both end in bytesOf, which picks the unit, and ofTotal builds on
 * humanKB.
 */
#include "ui/units.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>

#include "core/text.hpp"
#include "ui/shown.hpp"

namespace vorn::cmd {

namespace {

// A decimal number (an optional sign, digits, a fraction, an exponent).
std::optional<double> parseNumber(std::string_view s) {
  // from_chars takes no leading plus, so it is dropped here; a second sign is refused, or "+-5"
  // would read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Trailing text such as "12abc" leaves p short of the end, and from_chars also reads "inf" and
  // "nan", which no caller could format.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string printf1(double v, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
  return buf;
}

std::string bytesOf(double n) {
  if (n <= 0) return "";
  if (n < 1024) return std::to_string(static_cast<long long>(n)) + " B";
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = n / 1024;
  size_t u = 0;
  // Stops at the last unit however large v is: 1536 bytes give "1.5 KB", 2048 PB stay "2048.0 PB".
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return printf1(v, units[u]);
}

}  // namespace

std::string humanBytes(std::string_view v) {
  auto n = parseNumber(trimSpace(v));
  if (!n) return "";
  return bytesOf(*n);
}

std::string humanKB(std::string_view v) {
  auto n = parseNumber(trimSpace(v));
  if (!n || *n <= 0) return "";
  // Whole bytes only: 0.5 becomes "512 B", and less than one byte becomes "".
  return bytesOf(std::trunc(*n * 1024));
}

std::string when(std::string_view v) {
  auto n = parseNumber(trimSpace(v));
  // Times before 1970 (and beyond any calendar) are not shown, and are not
  // turned into a time_t they do not fit in.
  if (!n || !(*n >= 1) || *n >= 1e15) return "";
  const std::time_t t = static_cast<std::time_t>(*n);  // the fraction is dropped
  if (t <= 0) return "";
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return buf;
}

std::string span(std::string_view v) {
  auto n = parseNumber(v);
  // The bound keeps the cast below within long long.
  if (!n || std::fabs(*n) >= 9.2e18) return "";
  const long long s = static_cast<long long>(*n);
  if (s == 0) return "0";
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  // Hours run up to two days: 100000 gives "27h 46m", 200000 gives "2d 7h".
  if (s < 48 * 3600) return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m";
  return std::to_string(s / 86400) + "d " + std::to_string(s % 86400 / 3600) + "h";
}

std::string mb(std::string_view v) {
  if (v.empty()) return "";
  return std::string(v) + " MB";
}

std::string yesNo(std::string_view v) {
  const std::string w = ToLower(trimSpace(v));
  return (w == "1" || w == "yes" || w == "true") ? "yes" : "no";
}

std::string ofTotal(std::string_view used, std::string_view total) {
  if (total.empty()) return "";
  return dash(humanKB(used)) + " of " + humanKB(total);
}

}  // namespace vorn::cmd
