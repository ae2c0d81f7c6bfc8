/*
 * Table tests for the pure helpers behind the admin commands: showing a byte rate, scaling a count
 * without overflow, reading a yes or no, checking privilege letters and spotting a two-factor
 * demand. None of them needs an engine. The guard on user changes takes its registry lookup as a
 * callable, so its test passes in a canned answer and counts the calls. Results that can refuse
 * are tested by truth: a scaled number that is false was refused, while an error that is false
 * means the input passed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/admin.hpp"

namespace vorn::cmd {
namespace {

TEST(AdminPerSecond, Table) {
  // Halves round to the even number: 1572864 is 1.5 MB and shows as 2, while 524288 is 0.5 MB and
  // shows as 0. Zero, negative, empty and unreadable rates share one text, and blanks around a
  // number are ignored.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"104857600", "100 MB/s"}, {"1048576", "1 MB/s"},
      {"1572864", "2 MB/s"},     {"0", "no limit"},
      {"", "no limit"},          {"-5", "no limit"},
      {"fast", "no limit"},      {" 2097152 ", "2 MB/s"},
      {"524288", "0 MB/s"},      {"1e21", "953674316406250 MB/s"},
      {"nan", "no limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(perSecond(c.in), c.want) << c.in;
}

TEST(AdminScaled, RefusesWhatDoesNotFit) {
  EXPECT_EQ(scaled("100", 1048576), 104857600);
  // Zero is a value and not a refusal, so the result has to be told apart from an empty one.
  EXPECT_EQ(scaled("0", 3600), 0);
  // The largest count whose bytes still fit, and the next one.
  EXPECT_EQ(scaled("8796093022207", 1048576), 8796093022207LL * 1048576);
  EXPECT_FALSE(scaled("8796093022208", 1048576));
  // The limit is 9223372036854775807 / 3600 = 2562047788015215.2, so the next whole count would
  // overflow.
  EXPECT_EQ(scaled("2562047788015215", 3600), 2562047788015215LL * 3600);
  EXPECT_FALSE(scaled("2562047788015216", 3600));
  // Unlike perSecond, this takes plain digits: a sign, a fraction, a trailing blank or a number
  // beyond 64 bits is refused.
  for (const char* bad : {"", "-1", "fast", "1.5", "12 ", "99999999999999999999"}) {
    EXPECT_FALSE(scaled(bad, 1048576)) << bad;
  }
}

TEST(AdminRegistryLinked, ReadsYesNo) {
  const struct {
    Record state;
    bool want;
  } cases[] = {
      {{{"linked", true}}, true},  {{{"linked", "true"}}, true}, {{{"linked", "YES"}}, true},
      {{{"linked", "1"}}, true},   {{{"linked", 1}}, true},      {{{"linked", false}}, false},
      {{{"linked", "no"}}, false}, {{{"linked", "--"}}, false},  {Record::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(registryLinked(c.state), c.want) << c.state.dump();
}

TEST(AdminPrivileges, LettersAsCreateChecksThem) {
  EXPECT_FALSE(checkPrivileges(""));
  EXPECT_FALSE(checkPrivileges("amnrpu"));
  EXPECT_EQ(checkPrivileges("ax").Text(), "\"x\" is not a privilege - a, m, n, r or p");
  EXPECT_EQ(checkPrivileges("A").Text(), "\"A\" is not a privilege - a, m, n, r or p");
}

TEST(AdminUsersGuard, Table) {
  int asked = 0;
  // The callable counts through the shared `asked` but holds copies of the state and the error, so
  // it can outlive this call.
  auto registry = [&](Record state, Error err = {}) {
    return [&asked, state, err] {
      ++asked;
      registryAnswer a;
      a.state = state;
      a.err = err;
      return a;
    };
  };
  const Record linked = {{"linked", "yes"}};
  const Record unlinked = {{"linked", false}};
  const std::string quotaMsg = "storagequota is set at the registry for this engine's accounts - change it there";

  EXPECT_EQ(usersGuard({{"storagequota", "100"}}, registry(linked)).Text(), quotaMsg);
  EXPECT_FALSE(usersGuard({{"storagequota", "100"}}, registry(unlinked)));
  // A registry that cannot be asked lets the change go ahead.
  EXPECT_FALSE(usersGuard({{"storagequota", "100"}}, registry(linked, Error::New("cannot reach"))));

  // Start the count again, since the quota cases above have already asked.
  asked = 0;
  EXPECT_FALSE(usersGuard({{"fullname", "Al"}}, registry(linked)));
  EXPECT_EQ(asked, 0);  // no quota, no question to the engine

  EXPECT_EQ(usersGuard({{"privileges", "az"}}, registry(unlinked)).Text(),
            "\"z\" is not a privilege - a, m, n, r or p");
  EXPECT_FALSE(usersGuard({{"privileges", "am"}}, registry(unlinked)));
  EXPECT_FALSE(usersGuard({{"privileges", "--"}}, registry(unlinked)));  // cleared
}

}  // namespace
}  // namespace vorn::cmd

namespace vorn::cmd {
namespace {

TEST(AdminTotpRequired, DecodesTheAnswer) {
  const struct {
    const char* body;
    bool want;
  } cases[] = {
      {R"({"detail": "two-factor", "totp_required": true})", true},
      {R"({"detail": {"message": "two-factor", "totp_required": true}})", true},
      {R"({"error": {"info": {"reason": "two-factor", "totp_required": true}}})", true},
      {R"({"errors": [{"code": 1}, {"totp_required": true}]})", true},
      {R"({"detail":"two-factor","totp_required":true})", true},
      {R"({"detail": "no", "totp_required": false})", false},
      // Decoded, the flag is not there: the text alone does not count.
      {R"({"detail": "\"totp_required\":true"})", false},
      {R"({"totp_required": "true"})", false},
      // An answer that does not decode is read for the flag's text.
      {R"(<html>"totp_required":true</html>)", true},
      {"Bad Gateway", false},
  };
  for (const auto& c : cases) EXPECT_EQ(totpRequired(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace vorn::cmd
