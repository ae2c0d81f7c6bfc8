/*
 * Checks the length and hyphen first, then the digits, then the range, so "2026-13" passes the
 * shape and fails on 13.
 */
#include "cmd/month.hpp"

namespace vorn::cmd {

const char* const kBadMonth = "--month is a year and a month: 2026-09";

bool isMonth(std::string_view s) {
  if (s.size() != 7 || s[4] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  const int month = (s[5] - '0') * 10 + (s[6] - '0');
  return month >= 1 && month <= 12;
}

}  // namespace vorn::cmd
