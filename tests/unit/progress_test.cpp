// The transfer counter's text: sizes, rate, time left, the final line and
// the cut to the terminal's width, on a clock the test moves by hand.
#include "ui/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fd_redirect.hpp"

using namespace vorn;
using namespace vorn::cmd;

namespace {

constexpr long long MB = 1 << 20;

// How much had passed, so many seconds after the start.
struct Step {
  double at;
  long long done;
};

struct Case {
  const char* what;
  // -1 in the cases without a total, whose lines show neither a percentage nor a time left.
  long long total;
  std::vector<Step> steps;  // the first starts the counter
  bool final;               // the line finish draws, not a running one
  // A known width limits the text after the carriage return to one character less than the
  // columns. The line for 35.5 MB is 66 characters and three blanks: 70 columns take all 69, 68
  // leave room for one blank, 64 cut the name so that 63 remain, and 30 cut the line itself to 29.
  int columns;              // 0: not a terminal, or its width not known
  const char* line;
};

// The counter fed the steps on its own clock, and its line after the last.
std::string lineAfter(const Case& c) {
  progress p("Uploading disk.qcow2", c.total, false);
  progress::Clock::time_point start{std::chrono::hours(1)}, t = start;
  // Both hooks capture by reference, so assigning t below moves the counter's clock without any
  // waiting. They are set before the first Add, which starts the counter.
  p.now = [&] { return t; };
  p.columns = [&] { return c.columns; };
  for (const Step& s : c.steps) {
    t = start + std::chrono::duration_cast<progress::Clock::duration>(std::chrono::duration<double>(s.at));
    // The steps hold running totals while Add takes an increment, so what the counter already has
    // is subtracted: totals of 0, 40 MB and 64 MB add 0, 40 MB and 24 MB. Totals must not go down,
    // or the cast to an unsigned size would wrap.
    p.Add(static_cast<size_t>(s.done - p.done()));
  }
  return c.final ? p.finalLine() : p.line();
}

}  // namespace

TEST(Progress, TheCountersText) {
  // The 28.5 MB left of 64 MB take about 2.3 seconds at this rate, which shows as 3s because the
  // time left is rounded up.
  const double at = 35.5 / 12.4;  // 35.5 MB at 12.4 MB/s
  // The running rate covers recent seconds: from 10 MB at 10 s to 60 MB at 15 s it is 10 MB/s,
  // where the average since the start would be 4 MB/s. The final line uses that average instead:
  // 64 MB in 4 s give 16 MB/s. For the long wait, 10236 MB are left at 1 MB/s, which is 2h 50m 36s
  // and shows as 2h 51m.
  const std::vector<Case> cases = {
      {"no total, no rate yet", -1, {{0, 0}, {0.5, 1536}}, false, 0, "\rUploading disk.qcow2: 1.5 KB   "},
      {"no total, a rate", -1, {{0, 0}, {2, 4 * MB}}, false, 0, "\rUploading disk.qcow2: 4.0 MB, 2.0 MB/s   "},
      {"a total, no rate yet",
       64 * MB,
       {{0, 0}, {0.9, 10 * MB}},
       false,
       0,
       "\rUploading disk.qcow2: 10.0 MB of 64.0 MB (15%)   "},
      {"a total and a rate",
       64 * MB,
       {{0, 0}, {at, 71 * MB / 2}},
       false,
       0,
       "\rUploading disk.qcow2: 35.5 MB of 64.0 MB (55%), 12.4 MB/s, 3s left   "},
      {"the rate of the last seconds, not since the start",
       100 * MB,
       {{0, 0}, {10, 10 * MB}, {15, 60 * MB}},
       false,
       0,
       "\rUploading disk.qcow2: 60.0 MB of 100.0 MB (60%), 10.0 MB/s, 4s left   "},
      {"stalled: no time left",
       2 * MB,
       {{0, 0}, {1, MB}, {7, MB}},
       false,
       0,
       "\rUploading disk.qcow2: 1.0 MB of 2.0 MB (50%), 0 B/s   "},
      {"minutes and seconds",
       127 * MB,
       {{0, 0}, {2, 2 * MB}},
       false,
       0,
       "\rUploading disk.qcow2: 2.0 MB of 127.0 MB (1%), 1.0 MB/s, 2m 5s left   "},
      {"hours and minutes, rounded up",
       10240 * MB,
       {{0, 0}, {4, 4 * MB}},
       false,
       0,
       "\rUploading disk.qcow2: 4.0 MB of 10.0 GB (0%), 1.0 MB/s, 2h 51m left   "},
      {"the end: average rate and time taken",
       64 * MB,
       {{0, 0}, {1, 40 * MB}, {4, 64 * MB}},
       true,
       0,
       "\rUploading disk.qcow2: 64.0 MB of 64.0 MB (100%), 16.0 MB/s, took 4s   "},
      {"the end after hours",
       -1,
       {{0, 0}, {5000, 5000 * MB}},
       true,
       0,
       "\rUploading disk.qcow2: 4.9 GB, 1.0 MB/s, took 1h 23m   "},
      {"the end within a second",
       MB,
       {{0, 0}, {0.25, MB}},
       true,
       0,
       "\rUploading disk.qcow2: 1.0 MB of 1.0 MB (100%), 4.0 MB/s, took under 1s   "},
      {"the end of nothing", 0, {{0, 0}, {3, 0}}, true, 0, "\rUploading disk.qcow2: 0 B   "},
      {"wide enough",
       64 * MB,
       {{0, 0}, {at, 71 * MB / 2}},
       false,
       70,
       "\rUploading disk.qcow2: 35.5 MB of 64.0 MB (55%), 12.4 MB/s, 3s left   "},
      {"room for the numbers, not for all the blanks",
       64 * MB,
       {{0, 0}, {at, 71 * MB / 2}},
       false,
       68,
       "\rUploading disk.qcow2: 35.5 MB of 64.0 MB (55%), 12.4 MB/s, 3s left "},
      {"narrow: the name is cut",
       64 * MB,
       {{0, 0}, {at, 71 * MB / 2}},
       false,
       64,
       "\rUploading disk...: 35.5 MB of 64.0 MB (55%), 12.4 MB/s, 3s left"},
      {"narrower than the numbers: the line is cut",
       64 * MB,
       {{0, 0}, {at, 71 * MB / 2}},
       false,
       30,
       "\rUploading disk.qcow2: 35.5..."},
      {"a final line cut too", 64 * MB, {{0, 0}, {4, 64 * MB}}, true, 40, "\rUploading disk.qcow2: 64.0 MB of 64...."},
  };
  for (const Case& c : cases) EXPECT_EQ(lineAfter(c), c.line) << c.what;
}

TEST(Progress, FedFromOutsideDrawsAtOnceThenAtMostFiveTimesASecond) {
  progress p("Downloading vorn_linux_amd64.tar.gz", -1, true);
  progress::Clock::time_point t{std::chrono::hours(1)};
  p.now = [&] { return t; };
  p.columns = [] { return 0; };
  vorn::testing::Capture err(2);
  for (int i = 0; i < 40; ++i) {  // a piece every 50 ms for two seconds
    // The total becomes known halfway: 40 pieces of 1000 bytes are 39.1 KB. The piece added right
    // after this comes exactly one second in and makes 21000 bytes, hence 20.5 KB, 52% and 20.5
    // KB/s below.
    if (i == 20) p.Expect(40 * 1000);
    p.Add(1000);
    t += std::chrono::milliseconds(50);
  }
  // The clock moved on after the last piece too, so the final line counts two full seconds: 40000
  // bytes in 2 s are 19.5 KB/s.
  p.finish();
  std::string text = err.Take();
  EXPECT_TRUE(text.starts_with("\rDownloading vorn_linux_amd64.tar.gz: 1000 B   \r")) << text;
  // The rate and the time left, once a second has passed.
  EXPECT_NE(text.find("\rDownloading vorn_linux_amd64.tar.gz: 20.5 KB of 39.1 KB (52%), 20.5 KB/s, 1s left   \r"),
            std::string::npos)
      << text;
  EXPECT_TRUE(
      text.ends_with("\rDownloading vorn_linux_amd64.tar.gz: 39.1 KB of 39.1 KB (100%), 19.5 KB/s, took 2s   \n"))
      << text;
  // Each draw starts with one carriage return: at most five a second for two seconds, plus the
  // first and the final line.
  EXPECT_LE(std::count(text.begin(), text.end(), '\r'), 2 * 5 + 2);
}

TEST(Progress, AShorterLineCoversTheLongerOneBeforeIt) {
  progress p("Uploading x", 2 * MB, true);
  progress::Clock::time_point start{std::chrono::hours(1)}, t = start;
  p.now = [&] { return t; };
  p.columns = [] { return 0; };
  vorn::testing::Capture err(2);
  // Adding nothing still starts the counter and draws the line for 0 bytes.
  p.Add(0);
  t = start + std::chrono::seconds(1);
  p.Add(MB);
  t = start + std::chrono::seconds(7);  // six seconds without a byte: no time left to tell
  p.Add(0);
  const std::string longer = "Uploading x: 1.0 MB of 2.0 MB (50%), 1.0 MB/s, 1s left";
  const std::string shorter = "Uploading x: 1.0 MB of 2.0 MB (50%), 0 B/s";
  // The last line is 42 characters and the one before it 54, so 12 blanks are needed to wipe out
  // the old ending. The three blanks that ended the longer line need no covering.
  EXPECT_EQ(err.Take(), "\rUploading x: 0 B of 2.0 MB (0%)   \r" + longer + "   \r" + shorter +
                            std::string(longer.size() - shorter.size(), ' '));
}
