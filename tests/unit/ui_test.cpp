/*
 * Checks the text that values, tables, detail views and JSON become on a terminal or a redirected
 * stream. Many tests compare a returned string with an exact one; those that flush, print or ask
 * whether to style put a capture, a pipe or a pseudo-terminal in place of a standard descriptor
 * first. Terminal options and NO_COLOR belong to the whole process, so the tests that change them
 * run in a fixture that puts them back. The last tests hold the two-thread writing of long tables
 * against writing row by row, and make it fail at chosen points.
 */
#include "ui/blocks.hpp"
#include "ui/console.hpp"
#include "ui/details.hpp"
#include "ui/json_out.hpp"
#include "ui/shown.hpp"
#include "ui/table.hpp"
#include "ui/units.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fd_redirect.hpp"
#include "resource/session.hpp"
#include "ui/settings.hpp"

namespace vorn::cmd {
namespace {

using vorn::testing::Capture;
using vorn::testing::FdSwap;

const std::string kEsc = "\x1b";
// Expected colours are spelled out as bytes here rather than made with paint(), so a wrong
// sequence in the code under test can't also turn up in the expectation.
std::string green(const std::string& s) {
  return kEsc + "[32m" + s + kEsc + "[0m";
}
std::string yellow(const std::string& s) {
  return kEsc + "[33m" + s + kEsc + "[0m";
}
// Padding is given as a count where it follows from escaped text. For example, the cell
// \x1b]0;pwned\x07 shows as 16 characters and the gap is 2, so NAME (4) needs 14 blanks after it
// and db (2) needs 16.
std::string blanks(size_t n) {
  return std::string(n, ' ');
}

// Keeps the global options and the environment that decide styling as they were.
class StyleTest : public ::testing::Test {
 protected:
  // Both values are copied: the text getenv points to may change or vanish once a test calls
  // setenv or unsetenv.
  void SetUp() override {
    saved_ = terminalOptions();
    if (const char* nc = std::getenv("NO_COLOR")) noColor_ = nc;
  }
  // Runs even when an ASSERT ends the test early, so a test may change the options and NO_COLOR
  // without undoing it.
  void TearDown() override {
    terminalOptions() = saved_;
    if (noColor_)
      ::setenv("NO_COLOR", noColor_->c_str(), 1);
    else
      ::unsetenv("NO_COLOR");
  }

 private:
  TerminalOptions saved_;
  // No value means the variable was unset, which is kept apart from set but empty: TearDown
  // removes it in the first case and sets it to "" in the second.
  std::optional<std::string> noColor_;
};

// ---- formatters -----------------------------------------------------------

struct FormatCase {
  // Used only in the failure message, since fn can't tell which formatter it holds.
  const char* name;
  std::function<std::string(std::string_view)> fn;
  std::string in;
  std::string want;
};

TEST(StyleFormat, Table) {
  // Spans show at most two units, and days start only at 48 hours: 90061 s is 25h 1m, 172799 s is
  // still 47h 59m, and 266400 s is 3 * 86400 + 7200, so 3d 2h. Smaller units are cut, not rounded:
  // 3599 s is 59m. A negative span stays in seconds, and -0.5 is cut to 0.
  const FormatCase cases[] = {
      {"humanBytes", humanBytes, "1023", "1023 B"},
      {"humanBytes", humanBytes, "1023.9", "1023 B"},
      {"humanBytes", humanBytes, "1024", "1.0 KB"},
      {"humanBytes", humanBytes, "1536", "1.5 KB"},
      {"humanBytes", humanBytes, "1073741824", "1.0 GB"},
      {"humanBytes", humanBytes, " 2048\n", "2.0 KB"},
      {"humanBytes", humanBytes, "1.5e3", "1.5 KB"},
      {"humanBytes", humanBytes, "1152921504606846976", "1024.0 PB"},  // 1024 to the 6th
      {"humanBytes", humanBytes, "0", ""},
      {"humanBytes", humanBytes, "-5", ""},
      {"humanBytes", humanBytes, "", ""},
      {"humanBytes", humanBytes, "abc", ""},
      {"humanBytes", humanBytes, "12abc", ""},
      {"humanBytes", humanBytes, "NaN", ""},
      {"humanBytes", humanBytes, "inf", ""},
      {"humanKB", humanKB, "1", "1.0 KB"},
      {"humanKB", humanKB, "1024", "1.0 MB"},
      {"humanKB", humanKB, " 1.5 ", "1.5 KB"},
      {"humanKB", humanKB, "0.5", "512 B"},
      {"humanKB", humanKB, "0.0001", ""},
      {"humanKB", humanKB, "0", ""},
      {"humanKB", humanKB, "x", ""},
      {"span", span, "0", "0"},
      {"span", span, "59", "59s"},
      {"span", span, "12.9", "12s"},
      {"span", span, "61", "1m"},
      {"span", span, "3599", "59m"},
      {"span", span, "3600", "1h 0m"},
      {"span", span, "90061", "25h 1m"},
      {"span", span, "172799", "47h 59m"},
      {"span", span, "172800", "2d 0h"},
      {"span", span, "266400", "3d 2h"},
      {"span", span, "-5", "-5s"},
      {"span", span, "-90", "-90s"},
      {"span", span, "-0.5", "0"},
      {"span", span, " 5", ""},  // read as it is: blanks make it no number
      {"span", span, "", ""},
      {"span", span, "soon", ""},
      {"mb", mb, "", ""},
      {"mb", mb, "512", "512 MB"},
      {"mb", mb, "n/a", "n/a MB"},
      {"yesNo", yesNo, "TRUE", "yes"},
      {"yesNo", yesNo, "1", "yes"},
      {"yesNo", yesNo, "Yes", "yes"},
      {"yesNo", yesNo, "0", "no"},
      {"yesNo", yesNo, "false", "no"},
      {"yesNo", yesNo, "", "no"},
      {"dash", dash, "", "-"},
      {"dash", dash, " \t\n", "-"},
      {"dash", dash, "\u00a0", "-"},
      {"dash", dash, " x ", " x "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.fn(c.in), c.want) << c.name << "(\"" << c.in << "\")";
  }
}

// Both amounts are in KB, so 1024 reads as 1.0 MB. A used part that is empty or zero becomes a
// dash, but without a total the whole text is empty.
TEST(StyleFormat, OfTotal) {
  EXPECT_EQ(ofTotal("1024", "2048"), "1.0 MB of 2.0 MB");
  EXPECT_EQ(ofTotal("", "2048"), "- of 2.0 MB");
  EXPECT_EQ(ofTotal("0", "1"), "- of 1.0 KB");
  EXPECT_EQ(ofTotal("1024", ""), "");
}

// Text made only of blanks counts as missing, just like an empty one.
TEST(StyleFormat, OrElse) {
  EXPECT_EQ(orElse("", "none"), "none");
  EXPECT_EQ(orElse("  ", "none"), "none");
  EXPECT_EQ(orElse("a", "none"), "a");
}

TEST(StyleFormat, WhenInLocalTime) {
  const char* tz = std::getenv("TZ");
  std::optional<std::string> savedTZ;
  // Copied before the first setenv, which may reuse the storage tz points to.
  if (tz) savedTZ = tz;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // These checks are EXPECTs so that a failure still reaches the end of the test; an ASSERT would
  // return at once and leave TZ changed for the tests that follow.
  EXPECT_EQ(when("1700000000"), "2023-11-14 22:13");
  EXPECT_EQ(when(" 1700000000.99 "), "2023-11-14 22:13");  // the fraction is dropped
  EXPECT_EQ(when("86400"), "1970-01-02 00:00");
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // India is 5:30 ahead of UTC, so 22:13 becomes 03:43 on the next day. The tzset call before this
  // makes the C library take up the new TZ.
  EXPECT_EQ(when("1700000000"), "2023-11-15 03:43");
  // 0.5 is among the bad ones because dropping its fraction leaves 0, and 0 counts as no time.
  for (const char* bad : {"0", "-1", "", "later", "0.5"}) EXPECT_EQ(when(bad), "") << bad;
  if (savedTZ)
    ::setenv("TZ", savedTZ->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(StyleFormat, VisibleLen) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"h\u00e9llo", 5},
      {"\u65e5\u672c", 2},
      {green("ok"), 2},
      {kEsc + "[1;31mX" + kEsc + "[0m", 1},
      {kEsc + "]0;title" + kEsc + "[0m|", 5},  // skipped up to the first letter only: "itle|" shows
      {"\xff", 1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(visibleLen(text), want) << text;
}

// Unicode blanks of several bytes are trimmed too, U+3000 and U+00A0 among them, while blanks
// inside the text stay. The last case keeps a two-byte letter whole.
TEST(StyleFormat, TrimSpace) {
  EXPECT_EQ(trimSpace("  a b \r\n"), "a b");
  EXPECT_EQ(trimSpace("\u3000x\u00a0"), "x");
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(trimSpace("\u00e9"), "\u00e9");
}

// ---- styling decisions ----------------------------------------------------

TEST_F(StyleTest, PlainWhenStdoutIsNotATerminal) {
  Capture cap(1);  // stdout is a file now
  // With plain off and NO_COLOR unset, the redirected stdout is the only reason left for styling
  // to be off.
  terminalOptions().plain = false;
  ::unsetenv("NO_COLOR");
  EXPECT_FALSE(styled());
  EXPECT_EQ(statusPaint("running"), "running");
  EXPECT_EQ(bold("x"), "x");
  cap.Take();
}

TEST_F(StyleTest, StyledAtATerminalUnlessPlainOrNoColor) {
  // The slave end of a pseudo-terminal stands in for stdout, so the test sees a terminal even when
  // the test run itself is redirected.
  int master, slave;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    // The swap lasts for this block only and is over before slave and master are closed.
    FdSwap swap(1, slave);
    terminalOptions().plain = false;
    ::unsetenv("NO_COLOR");
    EXPECT_TRUE(styled());

    // Words match in any letter case but are shown as they were given. Green, red and dim go to
    // known words; yellow is also what an unknown word such as "weird" gets.
    const std::pair<std::string, std::string> colours[] = {
        {"running", "[32m"}, {"OK", "[32m"},         {"Nat", "[32m"},      {"enabled", "[32m"},
        {"failed", "[31m"},  {"CRASHED", "[31m"},    {"blocked", "[31m"},  {"shutoff", "[2m"},
        {"asleep", "[2m"},   {"Maintenance", "[2m"}, {"starting", "[33m"}, {"weird", "[33m"},
    };
    for (const auto& [word, seq] : colours) {
      EXPECT_EQ(statusPaint(word), kEsc + seq + word + kEsc + "[0m") << word;
    }
    // Empty text gets no sequences at all, not an empty coloured stretch; the same holds for paint
    // below.
    EXPECT_EQ(statusPaint(""), "");
    // The word is escaped before it is coloured, so the only real ESC bytes are those of the
    // yellow sequence around it.
    EXPECT_EQ(statusPaint("\x1b[2Jup"), kEsc + "[33m" + R"(\x1b[2Jup)" + kEsc + "[0m");
    EXPECT_EQ(paint(sgr::red, ""), "");
    EXPECT_EQ(dimmed("d"), kEsc + "[2md" + kEsc + "[0m");

    ::setenv("NO_COLOR", "", 1);
    EXPECT_TRUE(styled());  // set but empty still styles
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(styled());
    EXPECT_EQ(statusPaint("running"), "running");
    ::unsetenv("NO_COLOR");
    // NO_COLOR was unset just before, so plain alone has to turn styling off here.
    terminalOptions().plain = true;
    EXPECT_FALSE(styled());
    EXPECT_EQ(statusPaint("failed"), "failed");
  }
  ::close(slave);
  ::close(master);
}

// ---- tables ---------------------------------------------------------------

struct TableCase {
  const char* name;
  std::vector<std::string> heads;
  std::vector<std::vector<std::string>> rows;
  // What Render(false) must give; like styled, it is not checked when empty.
  std::string plain;
  std::string styled;               // empty: not checked
  std::vector<size_t> status = {};  // columns of status words
};

// The head line is one bold stretch, gaps between the columns included, so the expected text wraps
// the whole line and not each head.
std::string bolded(const std::string& s) {
  return kEsc + "[1m" + s + kEsc + "[0m";
}
std::string dimLine(const std::string& s) {
  return kEsc + "[2m" + s + kEsc + "[0m";
}
// U+2500 takes three bytes in UTF-8, so it can't be repeated with the string(count, char)
// constructor that blanks uses.
std::string rule(size_t n) {
  std::string r;
  for (size_t i = 0; i < n; ++i) r += "\u2500";
  return r;
}

// The two layouts measure differently. Plain output aligns each run of adjoining rows that have
// the column, so after the one-cell row "solo" the next row is just "a  2". Styled output uses one
// width for the whole table: there the 2 stands after 11 + 2 characters, under the X. In the same
// way "down" is padded to 4 in plain text, but to the 6 of STATUS when styled.
TEST(StyleTable, Layouts) {
  const TableCase cases[] = {
      {"two columns",
       {"NAME", "STATUS"},
       {{"web-01", "running"}, {"db", "stopped"}},
       "NAME    STATUS\n"
       "web-01  running\n"
       "db      stopped\n",
       "\n" + bolded("NAME    STATUS") + "\n" + dimLine(rule(6) + "  " + rule(7)) + "\n" +
           "web-01  running\n"
           "db      stopped\n\n"},
      {"one column has no padding",
       {"NAME"},
       {{"a"}, {"abcdef"}},
       "NAME\na\nabcdef\n",
       "\n" + bolded("NAME") + "\n" + dimLine(rule(6)) + "\na\nabcdef\n\n"},
      {"characters, not bytes",
       {"N", "V"},
       {{"h\u00e9\u00e9", "1"}},
       "N    V\nh\u00e9\u00e9  1\n",
       "\n" + bolded("N    V") + "\n" + dimLine(rule(3) + "  " + rule(1)) + "\nh\u00e9\u00e9  1\n\n"},
      {"coloured cells stay aligned",
       {"NAME", "STATUS", "NODE"},
       {{"web", "running", "n1"}, {"db-long", "stopped", "n2"}, {"x", "-", "n3"}},
       "NAME     STATUS   NODE\n"
       "web      running  n1\n"
       "db-long  stopped  n2\n"
       "x        -        n3\n",
       "\n" + bolded("NAME     STATUS   NODE") + "\n" + dimLine(rule(7) + "  " + rule(7) + "  " + rule(4)) + "\n" +
           "web      " + green("running") + "  n1\n" + "db-long  " + yellow("stopped") + "  n2\n" +
           "x        -        n3\n\n",
       {1}},
      // Text from the engine never acts on the terminal: its control
      // characters are shown escaped and the columns are measured on what is
      // shown; a status made of them is coloured as any unknown word.
      {"escape sequences are shown, not sent",
       {"NAME", "STATUS", "NODE"},
       {{"\x1b]0;pwned\x07", "running", "n1"}, {"db", "\x1b[2J", "n2"}},
       "NAME" + blanks(14) + "STATUS   NODE\n" + R"(\x1b]0;pwned\x07  running  n1)" + "\n" + "db" + blanks(16) +
           R"(\x1b[2J  n2)" + "\n",
       "\n" + bolded("NAME" + blanks(14) + "STATUS   NODE") + "\n" +
           dimLine(rule(16) + "  " + rule(7) + "  " + rule(4)) + "\n" + R"(\x1b]0;pwned\x07  )" + green("running") +
           "  n1\n" + "db" + blanks(16) + yellow(R"(\x1b[2J)") + "  n2\n\n",
       {1}},
      {"colour codes, C1 controls, line breaks and tabs in cells",
       {"A", "B"},
       {{"\x1b[31mred\x1b[0m", "1"}, {std::string("\xc2\x9b") + "2J", "2"}, {"a\nb", "3"}, {"a\tb", "4"}},
       "A" + blanks(19) + "B\n" + R"(\x1b[31mred\x1b[0m  1)" + "\n" + R"(\u009b2J)" + blanks(12) + "2\n" + R"(a\x0ab)" +
           blanks(14) + "3\n" + "a b" + blanks(17) + "4\n",
       ""},
      // A row shorter than the heads ends the column blocks it lacks; the
      // next rows start new blocks with widths of their own.
      {"rows shorter than the heads",
       {"NAME", "STATUS", "NODE"},
       {{"a", "up"}, {"bbbbbb", "down", "n1"}},
       "NAME    STATUS  NODE\n"
       "a       up\n"
       "bbbbbb  down  n1\n",
       "\n" + bolded("NAME    STATUS  NODE") + "\n" + dimLine(rule(6) + "  " + rule(6) + "  " + rule(4)) + "\n" +
           "a       up\n"
           "bbbbbb  down    n1\n\n"},
      // Cells beyond the heads: the aligning writer makes a column of them,
      // the styled layout neither counts nor pads them.
      {"rows longer than the heads",
       {"A", "B"},
       {{"x", "y", "zz"}, {"xxx", "yyyy", "z"}},
       "A    B\n"
       "x    y     zz\n"
       "xxx  yyyy  z\n",
       "\n" + bolded("A    B") + "\n" + dimLine(rule(3) + "  " + rule(4)) + "\n" +
           "x    y     zz\n"
           "xxx  yyyy  z\n\n"},
      {"a row of one cell splits the blocks",
       {"NAME", "X"},
       {{"longer-name", "1"}, {"solo"}, {"a", "2"}},
       "NAME         X\n"
       "longer-name  1\n"
       "solo\n"
       "a  2\n",
       "\n" + bolded("NAME         X") + "\n" + dimLine(rule(11) + "  " + rule(1)) + "\n" +
           "longer-name  1\n"
           "solo\n"
           "a            2\n\n"},
      {"no rows",
       {"NAME", "ID"},
       {},
       "NAME  ID\n",
       "\n" + bolded("NAME  ID") + "\n" + dimLine(rule(4) + "  " + rule(2)) + "\n\n"},
  };
  for (const auto& c : cases) {
    Table t = NewTable(c.heads);
    for (size_t col : c.status) t.PaintStatus(col);
    for (const auto& r : c.rows) t.Row(r);
    // Both layouts come from the same Table, so the first Render must leave its rows and widths as
    // they were for the second.
    if (!c.plain.empty()) {
      EXPECT_EQ(t.Render(false), c.plain) << c.name;
    }
    if (!c.styled.empty()) {
      EXPECT_EQ(t.Render(true), c.styled) << c.name;
    }
  }
}

// The last cell of a line must not be padded to its column: "y" is 7 characters narrower than its
// head, and the row "z" lacks its second cell altogether, so padding either would leave blanks
// before the line break.
TEST(StyleTable, NoLineEndsInBlanks) {
  Table t = NewTable({"A", "BBBBBBBB"});
  t.Row({"xxxxxxxx", "y"});
  t.Row({"z"});
  for (bool s : {false, true}) {
    std::string text = t.Render(s);
    EXPECT_EQ(text.find(" \n"), std::string::npos) << text;
  }
}

// Column 1 is marked as a status, yet no colour may reach the file: Flush chooses the layout by
// where stdout goes.
TEST_F(StyleTest, FlushWritesThePlainLayoutWhenRedirected) {
  terminalOptions().plain = false;
  Table t = NewTable({"NAME", "STATUS"});
  t.PaintStatus(1);
  t.Row({"web", "running"});
  Capture cap(1);
  ASSERT_FALSE(t.Flush());
  EXPECT_EQ(cap.Take(), "NAME  STATUS\nweb   running\n");
}

TEST_F(StyleTest, FlushOfALargeTable) {
  terminalOptions().plain = true;
  Table t = NewTable({"ID", "NAME"});
  for (int i = 0; i < 20000; ++i) t.Row({std::to_string(i), "vm-" + std::to_string(i)});
  Capture cap(1);
  ASSERT_FALSE(t.Flush());
  std::string text = cap.Take();
  // Comparing with Render(false) shows a piece lost, repeated or out of order on the way out. The
  // line count is the 20000 rows and the head.
  EXPECT_EQ(text, t.Render(false));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20001);
}

TEST(StyleTable, WriteErrorIsReturned) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);  // nobody reads: the write fails
  // Without this, writing to a pipe nobody reads would raise SIGPIPE and end the test program
  // before write could return its error.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  // Declared outside the block so that it is checked only after the swap is over and the old
  // signal handler is back.
  Error err;
  {
    FdSwap swap(1, p[1]);
    Table t = NewTable({"A"});
    err = t.Flush();
  }
  std::signal(SIGPIPE, old);
  ::close(p[1]);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("write"), std::string::npos);
}

// ---- detail views ---------------------------------------------------------

TEST(StyleDetails, Layout) {
  // Values start two blanks after the longest label: "Memory:" is 7 characters, so they begin at
  // column 9, and further lines of a value are indented by 9 blanks. When styled, the colon is
  // dimmed with its label and the gap is left outside the sequence.
  Details d;
  d.Row("Name", "web");
  d.Row("Empty", " \t");  // left out
  d.Row("Memory", "2 GB\nballooned");
  EXPECT_EQ(d.Render(false),
            "Name:    web\n"
            "Memory:  2 GB\n"
            "         ballooned\n");
  EXPECT_EQ(d.Render(true), kEsc + "[2mName:" + kEsc + "[0m    web\n" + kEsc + "[2mMemory:" + kEsc + "[0m  2 GB\n" +
                                "         ballooned\n");
}

// Labels are measured as shown: \x1b[8mKey: is 11 characters once escaped, so every value starts
// after 13. A line break splits the value of a Row, but in Painted it is escaped as \x0a and the
// text stays on one line.
TEST(StyleDetails, EngineTextIsShownEscaped) {
  Details d;
  d.Row("Name", "web\x1b[2J");
  d.Row("Notes", "one\x1b]8;;http://x\x07\ntwo\r");
  d.Row("\x1b[8mKey", "v");
  d.Status("Status", "\x1b[31mrunning");
  d.Status("State", "running", " (\x1b[5mup)");
  d.Painted("Job", sgr::red, "failing: \x1b[1Knope\n");
  const std::string plain = R"(Name:        web\x1b[2J
Notes:       one\x1b]8;;http://x\x07
             two\x0d
\x1b[8mKey:  v
Status:      \x1b[31mrunning
State:       running (\x1b[5mup)
Job:         failing: \x1b[1Knope\x0a
)";
  EXPECT_EQ(d.Render(false), plain);
  // Styled: only vorn's own sequences, around the labels and the painted leads.
  const std::string styledText = d.Render(true);
  EXPECT_NE(styledText.find("Status:" + kEsc + "[0m      " + yellow(R"(\x1b[31mrunning)") + "\n"), std::string::npos)
      << styledText;
  // The third argument of Status follows the coloured word without colour, but is escaped all the
  // same.
  EXPECT_NE(styledText.find(green("running") + R"( (\x1b[5mup))" + "\n"), std::string::npos) << styledText;
  EXPECT_NE(styledText.find(kEsc + "[31m" + R"(failing: \x1b[1Knope\x0a)" + kEsc + "[0m\n"), std::string::npos)
      << styledText;
  // With the sequences for reset, bold, dim, red, green and yellow taken out, any ESC left over
  // must have come from the values.
  const std::regex own("\x1b\\[(0|1|2|31|32|33)m");
  EXPECT_EQ(std::regex_replace(styledText, own, "").find(kEsc), std::string::npos) << styledText;
}

// The first label is 4 characters with its colon but 6 bytes. "Zone:" is therefore the longest
// with 5, and values start at 7; counting bytes would put them at 8.
TEST(StyleDetails, WidthInCharacters) {
  Details d;
  d.Row("\u00c9t\u00e9", "a");
  d.Row("Zone", "b\nc");
  EXPECT_EQ(d.Render(false), "\u00c9t\u00e9:   a\nZone:  b\n       c\n");
}

TEST_F(StyleTest, DetailsFlush) {
  terminalOptions().plain = true;
  Details d;
  d.Row("ID", "42");
  Capture cap(1);
  ASSERT_FALSE(d.Flush());
  // Details without rows write nothing and succeed, so the captured text holds only the row
  // flushed before.
  ASSERT_FALSE(Details().Flush());
  EXPECT_EQ(cap.Take(), "ID:  42\n");
}

// ---- JSON -----------------------------------------------------------------

std::string captured(const std::function<Error()>& f) {
  Capture cap(1);
  Error err = f();
  // Taken before the check below, so a failure message that the test framework prints to stdout
  // can't end up in the text.
  std::string text = cap.Take();
  EXPECT_FALSE(err) << err.Text();
  return text;
}

TEST(StyleJSON, IndentedSortedAndEscaped) {
  // nlohmann reads a braced list as an object only if each element is a pair that starts with a
  // string. So "nested" becomes an object, while "tags" stays an array of two values.
  nlohmann::json v = {
      {"name", "<b>&co"},   {"count", 3},
      {"tags", {"x", 2.5}}, {"empty", nlohmann::json::object()},
      {"none", nullptr},    {"list", nlohmann::json::array()},
      {"ok", true},         {"nested", {{"z", 1}, {"a", -1}}},
  };
  EXPECT_EQ(captured([&] { return printJSON(v); }),
            "{\n"
            "  \"count\": 3,\n"
            "  \"empty\": {},\n"
            "  \"list\": [],\n"
            "  \"name\": \"\\u003cb\\u003e\\u0026co\",\n"
            "  \"nested\": {\n"
            "    \"a\": -1,\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"none\": null,\n"
            "  \"ok\": true,\n"
            "  \"tags\": [\n"
            "    \"x\",\n"
            "    2.5\n"
            "  ]\n"
            "}\n");
}

TEST(StyleJSON, Texts) {
  const std::pair<nlohmann::json, std::string> cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      // DEL and the C1 controls are escaped as the C0 ones are; U+00A0 is not a control.
      {std::string("del\x7f csi\xc2\x9b nel\xc2\x85 nbsp\xc2\xa0"),
       std::string(R"("del\u007f csi\u009b nel\u0085 nbsp)") + "\xc2\xa0\""},
      {"caf\u00e9 \u65e5", "\"caf\u00e9 \u65e5\""},  // non-ASCII kept as it is
      {std::string("a\xff"), R"("a\ufffd")"},
      {nlohmann::json{{"<k>", 1}}, "{\n  \"\\u003ck\\u003e\": 1\n}"},
      {1.0, "1"},
      {100.0, "100"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {12345678901234567890ull, "12345678901234567890"},
      {-7, "-7"},
      {"", R"("")"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(jsonText(v), want + "\n") << want;
}

// JSON has no NaN, so printing must fail, and before any output: a reader of stdout gets nothing
// rather than half an object.
TEST(StyleJSON, NonFiniteNumberFails) {
  Capture cap(1);
  Error err = printJSON(nlohmann::json{{"x", std::nan("")}});
  EXPECT_EQ(cap.Take(), "");
  EXPECT_TRUE(err);
}

// A body that parses is printed again sorted, indented and escaped. One that doesn't passes
// through unchanged, gaining a line break only if it lacks one, and an empty body prints nothing.
// The number in "big" is beyond the signed 64-bit range and must keep all its digits.
TEST(StyleJSON, RawAnswers) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"z":1,"a":[true,null],"f":1.0,"big":12345678901234567890,"e":1e21,"s":"<&>"})",
       "{\n"
       "  \"a\": [\n"
       "    true,\n"
       "    null\n"
       "  ],\n"
       "  \"big\": 12345678901234567890,\n"
       "  \"e\": 1e+21,\n"
       "  \"f\": 1,\n"
       "  \"s\": \"\\u003c\\u0026\\u003e\",\n"
       "  \"z\": 1\n"
       "}\n"},
      {" [1, 2]\n", "[\n  1,\n  2\n]\n"},
      {"\"text\"", "\"text\"\n"},
      {"not json", "not json\n"},
      {"ends with a newline\n", "ends with a newline\n"},
      {"{\"broken\":", "{\"broken\":\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // A named reference instead of a structured binding, because C++ before C++20 does not let a
    // lambda capture one.
    const std::string& body = c.first;
    EXPECT_EQ(captured([&] { return printRawJSON(body); }), c.second) << body;
  }
}

// ---- raw writers ----------------------------------------------------------

TEST(StyleOut, WritesToTheirStreams) {
  // Both streams are captured at once, so text sent to the wrong one would show up in the other's
  // result.
  Capture o(1);
  Capture e(2);
  out("to stdout\n");
  errOut("to stderr\n");
  EXPECT_EQ(e.Take(), "to stderr\n");
  EXPECT_EQ(o.Take(), "to stdout\n");
}

// A long table is laid out by two threads: what one row at a time writes,
// status cells painted, and a failure to write ends it with that error.
TEST(TableWriterRows, ALongTableAsOneRowAtATimeAndItsFailures) {
  const std::vector<std::string> statuses = {"running", "shutoff", "-", "crashed"};
  std::vector<std::vector<std::string>> rows;
  // Well past kTwoThreadsFrom, with a few rows over. The values vary in length from row to row,
  // and the accented letter makes bytes and characters differ, so a wrong width or a misplaced row
  // changes the text.
  for (size_t n = 0; n < 3 * kTwoThreadsFrom + 5; ++n) {
    rows.push_back({"vm-" + std::to_string(n * 7919 % 100000), statuses[n % 4], std::string(n % 13, 'x') + "\u00e9"});
  }
  // The cells are views into rows, which must outlive them and stay unchanged. This only reads
  // rows, so it can be called from two threads at once.
  auto cellsOf = [&](size_t n, std::vector<std::string_view>& cells) { cells.assign(rows[n].begin(), rows[n].end()); };
  for (bool styledLayout : {false, true}) {
    // Makes a writer that has already measured every row. The widths must be known before the
    // first line goes out, so the rows are gone through twice: once here, and once when they are
    // written.
    auto table = [&](const OutSink& sink) {
      TableWriter t({"NAME", "STATUS", "NOTES"}, styledLayout, sink);
      t.PaintStatus(1);
      std::vector<std::string_view> cells;
      for (size_t n = 0; n < rows.size(); ++n) {
        cellsOf(n, cells);
        t.Measure(cells);
      }
      return t;
    };
    std::string oneByOne, inBlocks;
    // The sink keeps a reference to the string, which has to outlive the writer; an empty Error
    // tells the writer to go on.
    auto into = [](std::string& s) {
      return [&s](std::string_view piece) {
        s += piece;
        return Error{};
      };
    };
    TableWriter a = table(into(oneByOne));
    ASSERT_FALSE(a.Begin());
    std::vector<std::string_view> cells;
    for (size_t n = 0; n < rows.size(); ++n) {
      cellsOf(n, cells);
      ASSERT_FALSE(a.Row(cells));
    }
    ASSERT_FALSE(a.End());
    TableWriter b = table(into(inBlocks));
    ASSERT_FALSE(b.Begin());
    ASSERT_FALSE(b.Rows(rows.size(), cellsOf));
    ASSERT_FALSE(b.End());
    EXPECT_EQ(inBlocks, oneByOne) << (styledLayout ? "styled" : "plain");

    // Only the sink call numbered failAt fails and later ones would succeed, so Rows must keep the
    // error and return it. For 0, Begin is still expected to succeed, so the first piece has to
    // reach the sink during Rows. For 5, Rows must hand over at least six pieces.
    for (int failAt : {0, 1, 2, 5}) {
      int pieces = 0;
      TableWriter c =
          table([&](std::string_view) { return pieces++ == failAt ? Error::New("the pipe is closed") : Error{}; });
      ASSERT_FALSE(c.Begin());
      EXPECT_EQ(c.Rows(rows.size(), cellsOf).Text(), "the pipe is closed") << failAt;
    }
  }
}

// Blocks made by two threads come out whole and in order, however unevenly
// they take to make; the first failure, in making or in writing, ends the
// run with nothing written after it.
TEST(WriteInTwo, BlocksInOrderAndTheFirstFailure) {
  struct Case {
    size_t blocks;
    size_t makeFails;   // the block whose making fails (blocks: none)
    size_t writeFails;  // the write that fails (blocks: none)
  };
  // A number equal to blocks is never reached and so means no failure. The failures fall on the
  // first block, the second, and ones midway through the run.
  const Case cases[] = {{0, 0, 0},     {1, 1, 1},     {2, 2, 2},       {7, 7, 7},     {300, 300, 300},
                        {300, 0, 300}, {300, 1, 300}, {300, 150, 300}, {300, 300, 0}, {300, 300, 151}};
  for (const Case& c : cases) {
    std::string written;
    size_t writes = 0;
    const std::optional<Error> done = writeInTwo(
        c.blocks,
        [&](int worker, size_t b, std::string& out) {
          EXPECT_TRUE(worker == 0 || worker == 1);
          // Each block must start with an empty buffer, even if the buffer was used for an earlier
          // block.
          EXPECT_TRUE(out.empty());
          if (b == c.makeFails) return Error::New("block " + std::to_string(b) + " failed");
          // Some blocks take much longer than others.
          for (size_t k = 0; k < (b % 7 == 0 ? 2000 : 10); ++k) out += static_cast<char>('a' + (b + k) % 26);
          // The number closes the block, after letters only, so the check below can tell from
          // "|12" and a line break that block 12 came out to its end.
          out += "|" + std::to_string(b) + "\n";
          return Error{};
        },
        [&](std::string_view piece) {
          // The failing piece is counted but not added, so written holds exactly the pieces
          // accepted before it.
          if (writes++ == c.writeFails) return Error::New("the pipe is closed");
          written += piece;
          return Error{};
        });
    const std::string what = std::to_string(c.blocks) + " blocks";
    ASSERT_TRUE(done.has_value()) << what;
    // The blocks written are the first ones, each whole, in order.
    size_t next = 0;
    for (size_t end = written.find('\n'); end != std::string::npos; end = written.find('\n', end + 1)) {
      // Searching backwards from the line break finds the bar of this same block; the digits
      // between the two are its number, which must be the next in order.
      const size_t bar = written.rfind('|', end);
      EXPECT_EQ(written.substr(bar + 1, end - bar - 1), std::to_string(next)) << what;
      ++next;
    }
    if (c.makeFails < c.blocks) {
      EXPECT_EQ(done->Text(), "block " + std::to_string(c.makeFails) + " failed") << what;
      // Only an upper limit: blocks before the failed one may or may not have been written by
      // then, but neither it nor a later one may appear.
      EXPECT_LE(next, c.makeFails) << what;
    } else if (c.writeFails < c.blocks) {
      EXPECT_EQ(done->Text(), "the pipe is closed") << what;
      // Each block is one write, so if write 151 fails, blocks 0 to 150 are out, which makes 151
      // of them.
      EXPECT_EQ(next, c.writeFails) << what;
    } else {
      EXPECT_FALSE(*done) << what;
      EXPECT_EQ(next, c.blocks) << what;
    }
  }
}

}  // namespace
}  // namespace vorn::cmd
