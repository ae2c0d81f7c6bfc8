/*
 * Exercises the questions asked of a user: plain prompts, yes-or-no confirmations and secrets
 * shown as stars. Masked reading is first driven over pipes, which makes both the text and its
 * echo exact. The later tests replace descriptor 0 with a pipe or a pseudo-terminal and capture
 * descriptor 2, because the same call behaves differently in the two settings: a piped secret is
 * read without a question, and a confirmation without a terminal is refused. Tests that touch the
 * global options use the PromptTest fixture.
 */
#include "ui/prompt.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fd_redirect.hpp"
#include "resource/session.hpp"
#include "ui/settings.hpp"

namespace vorn::cmd {
namespace {

using vorn::testing::Capture;
using vorn::testing::FdSwap;
using vorn::testing::FeedStdin;
using vorn::testing::Pty;
using vorn::testing::SameMode;

// Runs readMasked over `keys` fed through a pipe; returns the echo.
struct Masked {
  std::string text;
  Error err;
  std::string echo;
};

Masked typeMasked(const std::string& keys) {
  int in[2], echo[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(echo), 0);
  // The keys are written before anything reads them, so they must fit in the pipe's buffer.
  // Closing the write end then lets input without a line end reach end of file instead of blocking
  // readMasked.
  EXPECT_EQ(::write(in[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  ::close(in[1]);
  Masked m;
  m.err = readMasked(in[0], echo[1], m.text);
  ::close(in[0]);
  ::close(echo[1]);
  // The loop ends when read returns 0, which happens because the echo's write end was closed
  // above.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(echo[0], buf, sizeof buf)) > 0) m.echo.append(buf, static_cast<size_t>(n));
  ::close(echo[0]);
  return m;
}

// Steps back, overwrites the star with a blank and steps back again.
const std::string kErase = "\b \b";

TEST(PromptMasked, Keys) {
  struct Case {
    const char* name;
    std::string keys;
    std::string text;
    std::string echo;
  };
  // Stars count characters, not bytes: the two bytes of an accented letter echo one star, and one
  // delete removes both. Four bytes that do not decode become a single U+FFFD. Escape sequences
  // are swallowed whole, so the 5 and C of \x1b[1;5C never reach the text. Some literals are split
  // because a hex escape takes every hex digit after it: \x7f followed directly by c would be one
  // escape.
  const Case cases[] = {
      {"letters, delete, letter, enter",
       "ab\x7f"
       "c\r",
       "ac", "**" + kErase + "*"},
      {"backspace and line feed", "ab\bc\n", "ac", "**" + kErase + "*"},
      {"erasing nothing", "\x7f\ba\r", "a", "*"},
      {"arrow and function keys", "a\x1b[Ab\x1b[1;5Cc\x1bOP\x1b[15~\r", "abc", "***"},
      {"ESC and another byte", "\x1bxab\r", "ab", "**"},
      {"accented letter", "\xc3\xa9t\xc3\xa9\r", "\xc3\xa9t\xc3\xa9", "***"},
      {"three and four byte characters", "\xe6\x97\xa5\xf0\x9f\x98\x80\r", "\xe6\x97\xa5\xf0\x9f\x98\x80", "**"},
      {"four bytes that do not decode",
       "\xff\xfe\xfd\xfc"
       "a\r",
       "\xef\xbf\xbd"
       "a",
       "**"},
      {"deleting a multi-byte character", "x\xc3\xa9\x7f\r", "x", "**" + kErase},
      {"Ctrl-U",
       "abc\x15"
       "d\r",
       "d", "***" + kErase + kErase + kErase + "*"},
      {"Ctrl-D after text",
       "a\x04"
       "b\r",
       "ab", "**"},
      {"other control bytes",
       "a\x01\t\x1c"
       "b\r",
       "ab", "**"},
      {"blanks kept", " a \r", " a ", "***"},
      {"nothing beyond the line end", "ab\rcd", "ab", "**"},
  };
  for (const auto& c : cases) {
    Masked m = typeMasked(c.keys);
    EXPECT_FALSE(m.err) << c.name << ": " << m.err.Text();
    EXPECT_EQ(m.text, c.text) << c.name;
    EXPECT_EQ(m.echo, c.echo) << c.name;
  }
}

TEST(PromptMasked, Failures) {
  struct Case {
    const char* name;
    std::string keys;
    const Error& err;
    std::string text;
  };
  // An interrupt throws away what was typed, while end of input leaves it in the text. Ctrl-D ends
  // the input only when nothing has been typed; after a letter it is ignored, as the table above
  // shows.
  const Case cases[] = {
      {"Ctrl-C",
       "ab\x03"
       "cd\r",
       ErrInterrupted, ""},
      {"Ctrl-D at the start",
       "\x04"
       "ab\r",
       ErrEOF, ""},
      {"end of input mid-line", "abc", ErrEOF, "abc"},
      {"end of input in an escape sequence", "a\x1b[1", ErrEOF, "a"},
      {"no input", "", ErrEOF, ""},
  };
  for (const auto& c : cases) {
    Masked m = typeMasked(c.keys);
    EXPECT_TRUE(m.err.Is(c.err)) << c.name << ": " << m.err.Text();
    EXPECT_EQ(m.text, c.text) << c.name;
  }
  EXPECT_EQ(ErrInterrupted.Text(), "interrupted");
}

TEST(PromptMasked, ReadError) {
  std::string text;
  // Reading descriptor -1 fails, and that must stay distinct from an ordinary end of input.
  Error err = readMasked(-1, -1, text);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrEOF));
}

// Keeps the global options as they were.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = terminalOptions(); }
  // Runs even when an ASSERT ends a test early, so a changed option cannot reach the next test.
  void TearDown() override { terminalOptions() = saved_; }

 private:
  TerminalOptions saved_;
};

// ---- over a pipe ----------------------------------------------------------

TEST_F(PromptTest, TwoQuestionsReadTwoLinesOfOneWrite) {
  // Both answers arrive in one write: a reader that buffered past the first newline would leave
  // the second question without its line.
  FeedStdin in("  alice  \na b\r\nrest");
  Capture err(2);
  EXPECT_EQ(prompt("User: "), "alice");
  auto secret = promptSecret("Password: ");
  ASSERT_TRUE(secret.Ok()) << secret.Err().Text();
  EXPECT_EQ(*secret, "a b");
  EXPECT_EQ(err.Take(), "User: ");  // a piped secret asks nothing
  // Nothing beyond the two lines was taken.
  char buf[16];
  ssize_t n = ::read(0, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "rest");
}

TEST_F(PromptTest, PromptAtEndOfInput) {
  Capture err(2);
  {
    // A last line without a newline still counts as an answer; no input at all gives an empty one.
    FeedStdin in(" partial ");
    EXPECT_EQ(prompt("Name: "), "partial");
  }
  {
    FeedStdin in("");
    EXPECT_EQ(prompt("Name: "), "");
  }
  EXPECT_EQ(err.Take(), "Name: Name: ");
}

TEST_F(PromptTest, PipedSecrets) {
  // The line end goes, with any carriage returns before it, but blanks and tabs stay because they
  // may belong to the secret. An empty line is an empty secret, unlike no input at all, which is
  // an error.
  const std::pair<std::string, std::string> cases[] = {
      {"a b\r\n", "a b"}, {" pad \t\n", " pad \t"}, {"crlf twice\r\r\n\n", "crlf twice"}, {"last line", "last line"},
      {"\n", ""},
  };
  for (const auto& [input, want] : cases) {
    FeedStdin in(input);
    auto got = promptSecret("Secret: ");
    ASSERT_TRUE(got.Ok()) << input << ": " << got.Err().Text();
    EXPECT_EQ(*got, want) << input;
  }
}

TEST_F(PromptTest, PipedSecretWithNoInput) {
  FeedStdin in("");
  auto got = promptSecret("Secret: ");
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Text(), "reading from stdin: EOF");
  EXPECT_TRUE(got.Err().Is(ErrEOF));
}

TEST_F(PromptTest, ConfirmWithYesAsksNothing) {
  terminalOptions().yes = true;
  FeedStdin in("n\n");
  Capture err(2);
  // An Error that tests false means go ahead. The waiting "n" would have refused, so the option
  // decides without reading it.
  EXPECT_FALSE(confirm("Remove web?"));
  EXPECT_EQ(err.Take(), "");
}

TEST_F(PromptTest, ConfirmWithoutATerminalFails) {
  terminalOptions().yes = false;
  FeedStdin in("y\n");
  Capture err(2);
  // The "y" in the pipe is not accepted as consent: without a terminal only the option lets the
  // action go ahead.
  Error e = confirm("Remove web?");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "Remove web? - not asking without a terminal; pass -y to go ahead");
  EXPECT_EQ(err.Take(), "");
}

// ---- at a terminal ----------------------------------------------------------

TEST_F(PromptTest, ConfirmAnswersAtATerminal) {
  terminalOptions().yes = false;
  const std::pair<std::string, bool> cases[] = {
      {"y\n", true},    {"Y\n", true},  {"yes\n", true}, {"YES\n", true}, {"  yEs \n", true},
      {"yep\n", false}, {"n\n", false}, {"\n", false},   {"no\n", false}, {"\x04", false},  // end of input
  };
  for (const auto& [answer, goAhead] : cases) {
    Pty pty;
    FdSwap in(0, pty.slave);
    // The terminal holds the answer until confirm reads it. In its line mode a \x04 at the start
    // of a line becomes an end of input, which counts as a no.
    ASSERT_EQ(::write(pty.master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    Capture err(2);
    Error e = confirm("Remove web?");
    EXPECT_EQ(err.Take(), "Remove web? [y/N] ");
    if (goAhead) {
      EXPECT_FALSE(e) << answer << ": " << e.Text();
    } else {
      EXPECT_TRUE(e.Is(ErrLeftAlone)) << answer;
      EXPECT_EQ(e.Text(), "left alone");
    }
  }
}

TEST(PromptAnswer, Words) {
  // Surrounding white space and case are ignored, but the rest must be exactly y or yes.
  for (const char* yes : {"y", "Y", "yes", "Yes", " YES\r\n", "\ty"}) EXPECT_TRUE(answeredYes(yes)) << yes;
  for (const char* no : {"", "n", "no", "yep", "ye", "y y", "yes!"}) EXPECT_FALSE(answeredYes(no)) << no;
}

// The condition given to TypeWhen. While line editing is on, the terminal itself would act on
// \x7f, so the keys must come after promptSecret has changed the mode.
bool lineEditingOff(const struct termios& t) {
  return (t.c_lflag & ICANON) == 0;
}

TEST_F(PromptTest, SecretAtATerminalIsMaskedAndTheModeRestored) {
  Pty pty;
  const struct termios before = pty.Mode();
  FdSwap in(0, pty.slave);
  Capture err(2);
  std::thread user = pty.TypeWhen(lineEditingOff,
                                  "ab\x7f"
                                  "c\r");
  auto got = promptSecret("Password: ");
  // Joined before any ASSERT can return, since destroying a joinable thread ends the program.
  user.join();
  // Standard error is captured apart from the terminal, so the closing \r\n is written by the
  // prompt and not added by the terminal.
  EXPECT_EQ(err.Take(), "Password: **\b \b*\r\n");
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  EXPECT_EQ(*got, "ac");
  EXPECT_TRUE(SameMode(pty.Mode(), before));
}

TEST_F(PromptTest, InterruptedSecretRestoresTheMode) {
  Pty pty;
  const struct termios before = pty.Mode();
  FdSwap in(0, pty.slave);
  Capture err(2);
  std::thread user = pty.TypeWhen(lineEditingOff, "se\x03");
  auto got = promptSecret("Password: ");
  user.join();
  err.Take();
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(got.Err().Is(ErrInterrupted));
  // The mode has to come back on the failing path too, or the user's shell would be left without
  // line editing.
  EXPECT_TRUE(SameMode(pty.Mode(), before));
}

}  // namespace
}  // namespace vorn::cmd
