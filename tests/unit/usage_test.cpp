// Numbers of the usage report.
#include <gtest/gtest.h>

#include "cmd/usage.hpp"

using namespace vorn::cmd;
using nlohmann::json;

// Numbers come out without exponent or trailing zeros, and other JSON types give an empty text,
// even the string "12". 1.5e21 is beyond 64-bit integers, while 18446744073709551615 would be
// rounded as a double, so neither route alone suffices.
TEST(UsageNumber, PlainDecimalForms) {
  struct Case {
    json value;
    const char* text;
  } cases[] = {
      {json(12), "12"},
      {json(-3), "-3"},
      {json(0), "0"},
      {json(0.0), "0"},
      {json(2.5), "2.5"},
      {json(1000000), "1000000"},
      {json(1e6), "1000000"},
      {json(1.5e21), "1500000000000000000000"},
      {json(0.1), "0.1"},
      {json(1e-7), "0.0000001"},
      {json(18446744073709551615ULL), "18446744073709551615"},
      {json::parse("2.50"), "2.5"},
      {json("12"), ""},
      {json(nullptr), ""},
      {json(true), ""},
      {json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.text) << c.value.dump();
}
