/*
 * Checks how a context is presented: the word for its session state and its JSON row. Both kinds
 * of test build their Config in memory through ctxWith, varying only token and expiry, so no
 * settings file is involved.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "cmd/context.hpp"

namespace vorn::cmd {
namespace {

// Account is left unset, which the row tests rely on.
config::Config ctxWith(std::string token, long long expires) {
  config::Config c;
  c.name = "prod";
  c.URL = "https://engine.example";
  c.Username = "ada";
  c.Token = std::move(token);
  c.TokenExpires = expires;
  return c;
}

TEST(SessionWord, Cases) {
  const long long now = static_cast<long long>(std::time(nullptr));
  struct Case {
    const char* what;
    std::string token;
    long long expires;
    const char* word;
  };
  // An empty token is "signed out" whatever the expiry says. With a token, 0 means no known end,
  // and an expiry equal to now already counts as "expired".
  const std::vector<Case> cases = {
      {"no token", "", 0, "signed out"},
      {"no token, an expiry left over", "", now + 3600, "signed out"},
      {"token without a known end", "t", 0, "signed in"},
      {"token ending later", "t", now + 3600, "signed in"},
      {"token ending this second", "t", now, "expired"},
      {"token ended long ago", "t", now - 86400, "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sessionWord(ctxWith(c.token, c.expires)), c.word);
  }
}

TEST(ContextRow, KeysInOrderAndNoEmptyAccount) {
  auto row = contextRow(ctxWith("t", 0), true);
  std::vector<std::string> keys;
  // The keys are gathered in iteration order, so the test fails if the row sorts them by name.
  for (auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "current", "url", "username", "signed_in"}));
  EXPECT_EQ(row.dump(), R"({"name":"prod","current":true,"url":"https://engine.example","username":"ada",)"
                        R"("signed_in":true})");
}

TEST(ContextRow, AccountWhenActingForSomeone) {
  config::Config c = ctxWith("", 0);
  // A non-empty account adds its key between username and signed_in, while the empty token makes
  // signed_in false.
  c.Account = "bob";
  auto row = contextRow(c, false);
  EXPECT_EQ(row.dump(), R"({"name":"prod","current":false,"url":"https://engine.example","username":"ada",)"
                        R"("account":"bob","signed_in":false})");
}

}  // namespace
}  // namespace vorn::cmd
