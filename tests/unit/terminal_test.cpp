#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/terminal.hpp"

namespace vorn::cmd {
namespace {

struct feedCase {
  const char* name;
  std::vector<std::string> reads;  // one feed per read, state carried over
  std::string sent;                // everything sent, joined
  bool leave;
};

TEST(TerminalEscape, FeedTable) {
  const std::vector<feedCase> cases = {
      {"tilde dot first", {"~."}, "", true},
      {"tilde mid line is typed", {"abc~."}, "abc~.", false},
      {"after enter it leaves", {"abc~.\r~."}, "abc~.\r", true},
      {"two tildes send one", {"~~."}, "~.", false},
      {"tilde then a letter", {"~x"}, "~x", false},
      {"tilde ends one read, dot starts the next", {"~", "."}, "", true},
      {"line feed starts a line too", {"ls\n~."}, "ls\n", true},
      {"after the dot nothing is sent", {"ls\r~.xyz"}, "ls\r", true},
      {"held tilde then enter", {"~", "\r"}, "~\r", false},
  };
  for (const auto& c : cases) {
    escape e;
    std::string sent;
    bool leave = false;
    for (const auto& r : c.reads) {
      auto f = e.feed(r);
      sent += f.send;
      if (f.leave) {
        leave = true;
        break;
      }
    }
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(leave, c.leave) << c.name;
  }
}

}  // namespace
}  // namespace vorn::cmd
