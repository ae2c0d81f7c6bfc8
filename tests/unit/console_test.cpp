/*
 * Runs the console helpers against real pseudo-terminals and pipes. The code under test gets the
 * slave end of a Pty, while the test plays the terminal's user through the master end. A pipe
 * stands for a descriptor that is no terminal, and -1 for an invalid one. Calls that would block
 * the test are paired with a second thread, joined before the results are compared.
 */
#include "platform/console.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fd_redirect.hpp"

namespace vorn::platform {
namespace {

using vorn::testing::Pty;
using vorn::testing::SameMode;

TEST(ConsoleTest, IsTerminal) {
  Pty pty;
  EXPECT_TRUE(IsTerminal(pty.slave));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(IsTerminal(p[0]));
  EXPECT_FALSE(IsTerminal(-1));
  ::close(p[0]);
  ::close(p[1]);
}

TEST(ConsoleTest, RawModeAndItsRestoration) {
  Pty pty;
  const struct termios before = pty.Mode();
  {
    auto raw = RawMode::Enter(pty.slave);
    ASSERT_TRUE(raw.Ok()) << raw.Err().Text();
    // Take moves the guard out of the result, so from here its lifetime is that of this block.
    RawMode mode = raw.Take();
    EXPECT_TRUE(mode.Active());
    const struct termios t = pty.Mode();
    // Raw mode means no echo, no line buffering and no signals from keys such as Ctrl-C. Below,
    // flow control and the turning of CR into NL are off too, and a read waits for at least one
    // byte.
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);

    RawMode moved = std::move(mode);  // the guard moves; it still restores once
    EXPECT_FALSE(mode.Active());
    EXPECT_TRUE(moved.Active());
  }
  // Both guards are gone by now, and the one still active has restored the mode.
  EXPECT_TRUE(SameMode(pty.Mode(), before));

  // Restore puts the mode back once; a later change is not undone by the
  // destructor.
  auto raw = RawMode::Enter(pty.slave);
  ASSERT_TRUE(raw.Ok());
  RawMode mode = raw.Take();
  EXPECT_FALSE(mode.Restore());
  EXPECT_TRUE(SameMode(pty.Mode(), before));
  struct termios changed = before;
  // Echo is switched off by hand so that a second restoration would show, by turning it on again.
  changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &changed), 0);
  EXPECT_FALSE(mode.Restore());
  EXPECT_FALSE(mode.Active());
  EXPECT_EQ(pty.Mode().c_lflag & ECHO, 0u);
}

TEST(ConsoleTest, RawModeOnAPipeFails) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto raw = RawMode::Enter(p[0]);
  EXPECT_FALSE(raw.Ok());
  EXPECT_FALSE(raw.Err().Text().empty());
  ::close(p[0]);
  ::close(p[1]);
}

TEST(ConsoleTest, ReadNoEcho) {
  Pty pty;
  const struct termios before = pty.Mode();
  // The typing is tied to echo being off. Text typed before ReadNoEcho had changed the mode would
  // be echoed and upset the last check.
  std::thread user = pty.TypeWhen([](const struct termios& t) { return (t.c_lflag & ECHO) == 0; }, "s3cret\n");
  std::string line;
  Error err = ReadNoEcho(pty.slave, line);
  user.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(line, "s3cret");
  EXPECT_TRUE(SameMode(pty.Mode(), before));
  // Nothing was echoed back to the terminal.
  ASSERT_EQ(::fcntl(pty.master, F_SETFL, O_NONBLOCK), 0);
  char buf[64];
  // The master is non-blocking, so with no output the read fails at once instead of hanging.
  EXPECT_LE(::read(pty.master, buf, sizeof buf), 0);
}

TEST(ConsoleTest, ReadNoEchoAtEndOfInput) {
  Pty pty;
  // Byte 4 is Ctrl-D, which on an empty line ends the input without delivering any character.
  std::thread user = pty.TypeWhen([](const struct termios& t) { return (t.c_lflag & ECHO) == 0; }, "\x04");
  std::string line;
  Error err = ReadNoEcho(pty.slave, line);
  user.join();
  EXPECT_TRUE(err.Is(ErrEOF));
  EXPECT_EQ(line, "");
}

TEST(ConsoleTest, WindowSize) {
  Pty pty;
  struct winsize ws {};
  ws.ws_col = 132;
  ws.ws_row = 43;
  // The size is set on the master and read through the slave, as both share one window. Unequal
  // numbers reveal swapped columns and rows.
  ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &ws), 0);
  auto size = WindowSize(pty.slave);
  ASSERT_TRUE(size.Ok()) << size.Err().Text();
  EXPECT_EQ(size->cols, 132);
  EXPECT_EQ(size->rows, 43);
  EXPECT_FALSE(WindowSize(-1).Ok());
}

TEST(ConsoleTest, ColumnsFromTheWindowElseFromCOLUMNS) {
  Pty pty;
  struct winsize ws {};
  ws.ws_col = 132;
  ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &ws), 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const char* saved = std::getenv("COLUMNS");
  // A copy is kept because the loop's setenv calls may invalidate the pointer. The pointer itself
  // still tells unset from empty.
  const std::string before = saved ? saved : "";
  // The window wins over COLUMNS: with "77" the terminal gives 132 and the pipe 77. For a pipe, a
  // value that is unset, empty, zero, negative or not a number gives 0.
  struct Case {
    const char* env;  // nullptr: unset
    int terminal, pipe;
  } cases[] = {
      {nullptr, 132, 0}, {"77", 132, 77}, {"0", 132, 0}, {"-5", 132, 0}, {"wide", 132, 0}, {"", 132, 0},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("COLUMNS", c.env, 1);
    } else {
      ::unsetenv("COLUMNS");
    }
    EXPECT_EQ(Columns(pty.slave), c.terminal) << (c.env ? c.env : "unset");
    EXPECT_EQ(Columns(p[0]), c.pipe) << (c.env ? c.env : "unset");
  }
  if (saved) {
    ::setenv("COLUMNS", before.c_str(), 1);
  } else {
    ::unsetenv("COLUMNS");
  }
  ::close(p[0]);
  ::close(p[1]);
}

TEST(ConsoleTest, ReadAndWriteAll) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string big(200000, 'x');  // more than a pipe holds at once
  // WriteAll blocks once the pipe is full, so it needs its own thread while this one drains.
  // Closing the write end afterwards is what lets the read loop see end of input.
  std::thread writer([&] {
    EXPECT_FALSE(WriteAll(p[1], big));
    ::close(p[1]);
  });
  std::string got;
  char buf[8192];
  for (;;) {
    auto n = Read(p[0], buf, sizeof buf);
    ASSERT_TRUE(n.Ok());
    // Zero bytes means the writer has closed its end, not that the pipe is empty for the moment.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  writer.join();
  ::close(p[0]);
  EXPECT_EQ(got, big);
  EXPECT_FALSE(Read(-1, buf, 1).Ok());
  EXPECT_TRUE(WriteAll(-1, "x"));
}

}  // namespace
}  // namespace vorn::platform
