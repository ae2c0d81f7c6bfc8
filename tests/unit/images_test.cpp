// The transfer counter, the naming of downloaded files, size and pool, and
// the files a download is written through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "cmd/images.hpp"
#include "fd_redirect.hpp"
#include "platform/files.hpp"

using namespace vorn;
using namespace vorn::cmd;

namespace {

// A source of `size` zero bytes handed out `step` at a time.
progress::Reader zeros(long long size, size_t step) {
  // The remaining count is shared, so copies of the reader go on from the same place instead of
  // each starting over. When it reaches zero, reads return 0, which means the end.
  auto left = std::make_shared<long long>(size);
  return [left, step](char* buf, size_t n) -> Result<size_t> {
    size_t k = static_cast<size_t>(std::min<long long>(*left, static_cast<long long>(std::min(n, step))));
    std::fill(buf, buf + k, 0);
    *left -= static_cast<long long>(k);
    return k;
  };
}

std::string tempDir() {
  char tmpl[] = "/tmp/vorn-images-test-XXXXXX";
  return ::mkdtemp(tmpl);
}

}  // namespace

// A total of zero or less means it is not known, and the line then shows only the amount so far.
// The percentage is cut to a whole number: 1 MB of 3 MB is 33%.
TEST(ImagesProgress, LinesWithAndWithoutATotal) {
  struct Case {
    long long total, done;
    const char* line;
  } cases[] = {
      {0, 0, "\rUploading x: 0 B   "},
      {-1, 1536, "\rUploading x: 1.5 KB   "},
      {3 << 20, 1 << 20, "\rUploading x: 1.0 MB of 3.0 MB (33%)   "},
      {1000, 1000, "\rUploading x: 1000 B of 1000 B (100%)   "},
  };
  for (const auto& c : cases) {
    // The source holds exactly c.done bytes, so reading it to the end puts the counter where the
    // case wants it. In the first case that is zero and no read takes place.
    progress p(zeros(c.done, 1 << 30), "Uploading x", c.total, false);
    char buf[1 << 16];
    while (p.done() < c.done) ASSERT_TRUE(p.Read(buf, sizeof buf).Ok());
    EXPECT_EQ(p.line(), c.line);
  }
}

// The test drives the clock itself: now returns t, which moves on 50 ms per read, so the 100 reads
// span five seconds without any waiting. At five draws a second, about every fourth read may draw.
TEST(ImagesProgress, DrawsAtOnceThenAtMostFiveTimesASecondAndOnlyWhenWatched) {
  for (bool interact : {false, true}) {
    progress p(zeros(100, 1), "Downloading d", 100, interact);
    progress::Clock::time_point t{std::chrono::hours(1)};
    p.now = [&] { return t; };
    // Keeps the result independent of the width of the terminal the test runs in.
    p.columns = [] { return 0; };
    vorn::testing::Capture err(2);
    char b;
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(p.Read(&b, 1).Ok());
      t += std::chrono::milliseconds(50);  // 100 reads over five seconds
    }
    p.finish();
    std::string text = err.Take();
    // Each draw starts with a carriage return, so counting those counts the draws.
    size_t draws = static_cast<size_t>(std::count(text.begin(), text.end(), '\r'));
    if (!interact) {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_TRUE(text.starts_with("\rDownloading d: 1 B of 100 B (1%)   ")) << text;
    // The last line is drawn by finish even if a draw was not yet due: 100 bytes over 5 seconds
    // give 20 B/s.
    EXPECT_TRUE(text.ends_with("\rDownloading d: 100 B of 100 B (100%), 20 B/s, took 5s   \n")) << text;
    EXPECT_LE(draws, 5u * 5u + 2u);  // five seconds, the first draw and the final one
    // The lower bound catches a counter that keeps the limit by hardly drawing at all.
    EXPECT_GE(draws, 20u);
  }
}

// Both slashes separate, and the last of either kind counts, because the path comes from the
// engine and not from this system. An empty name, "." and ".." are refused since they name no
// file, and control characters since the name may be printed.
TEST(ImagesNames, FileNameOfAnEnginePath) {
  struct Case {
    const char* path;
    const char* name;  // nullptr: refused
  } cases[] = {
      {"/mnt/images/admin/disk.qcow2", "disk.qcow2"},
      {"C:\\images\\win.vhd", "win.vhd"},
      {"mixed/dir\\last.iso", "last.iso"},
      {"plain.img", "plain.img"},
      {"", nullptr},
      {"/mnt/images/", nullptr},
      {"/mnt/images/.", nullptr},
      {"/mnt/images/..", nullptr},
      {"..\\..", nullptr},
      {"/x/evil\x1b[2J", nullptr},
      {"/x/tab\tname", nullptr},
      {"/x/del\x7f", nullptr},
  };
  for (const auto& c : cases) {
    auto got = fileNameOf(c.path);
    if (c.name) {
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(*got, c.name) << c.path;
    } else {
      EXPECT_FALSE(got.has_value()) << c.path;
    }
  }
}

// The flag tells whether --to was given: without it the engine's file name is used alone, while an
// empty --to is refused. An existing directory gets that name appended, without doubling a slash.
// Any other --to is taken as it stands, so the engine path may then be empty.
TEST(ImagesNames, DownloadTarget) {
  std::string dir = tempDir();
  const std::string noName = "no file name to write to - say one with --to";
  EXPECT_EQ(*downloadTarget("", false, "/p/d.qcow2"), "d.qcow2");
  EXPECT_EQ(*downloadTarget(dir, true, "/p/d.qcow2"), dir + "/d.qcow2");
  EXPECT_EQ(*downloadTarget(dir + "/", true, "/p/d.qcow2"), dir + "/d.qcow2");
  EXPECT_EQ(*downloadTarget(dir + "/new.img", true, ""), dir + "/new.img");
  EXPECT_EQ(downloadTarget("", true, "/p/d.qcow2").Err().Text(), noName);
  EXPECT_EQ(downloadTarget(dir, true, "/p/..").Err().Text(), noName);
  EXPECT_EQ(downloadTarget("", false, "").Err().Text(), noName);
  ::rmdir(dir.c_str());
}

TEST(ImagesSettings, SizeAndPool) {
  EXPECT_EQ(*sizeBytes("20"), 21474836480LL);
  // This is 2^33 - 1 GB, or 2^63 - 2^30 bytes. One GB more would be 2^63, one past the largest
  // long long, and is refused below.
  EXPECT_EQ(*sizeBytes("8589934591"), 8589934591LL << 30);  // the largest that fits
  for (const char* bad : {"", "0", "-1", "abc", "1.5", "20GB", "8589934592", "99999999999999999999", "--"}) {
    EXPECT_EQ(sizeBytes(bad).Err().Text(), "size is a whole number of GB") << bad;
  }
  // A negative pool number is accepted, unlike a negative size.
  EXPECT_EQ(*poolNumber("-1"), -1);
  EXPECT_EQ(*poolNumber("2"), 2);
  for (const char* bad : {"", "x", "1.0", "99999999999999999999", "--"}) {
    EXPECT_EQ(poolNumber(bad).Err().Text(), "pool is a storage pool's number - see 'vorn images pools'") << bad;
  }
}

TEST(PartFile, TakesTheNameOnlyWhenWholeAndNeverReplaces) {
  std::string dir = tempDir();
  const std::string target = dir + "/disk.qcow2";
  {
    auto part = platform::PartFile::Create(target, 0644);
    ASSERT_TRUE(part.Ok()) << part.Err().Text();
    // Write and Commit return an Error that is false on success, so ASSERT_FALSE means the call
    // worked.
    ASSERT_FALSE((*part)->Write("abc", 3));
    EXPECT_FALSE(platform::Exists(target));  // nothing under the name yet
    // Until Commit the data sits in the same directory, under the target's name with a dot and a
    // suffix.
    EXPECT_TRUE((*part)->Path().starts_with(target + "."));
    ASSERT_FALSE((*part)->Commit());
  }
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  // The write bits of group and others are left out on both sides. The read bits still count: a
  // file left at 0600 would fail against 0644.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

  // A file that appeared under the name meanwhile is kept, the new one dropped.
  auto second = platform::PartFile::Create(target, 0644);
  ASSERT_TRUE(second.Ok());
  std::string partPath = (*second)->Path();
  ASSERT_FALSE((*second)->Write("xyz!", 4));
  Error err = (*second)->Commit();
  EXPECT_TRUE(err.Is(platform::ErrExists)) << err.Text();
  EXPECT_FALSE(platform::Exists(partPath));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Still three bytes and not four, so the first file was not replaced.
  EXPECT_EQ(st.st_size, 3);

  // Given up: nothing is left.
  {
    // This one goes out of scope without a Commit, and its destructor has to remove the part file.
    auto third = platform::PartFile::Create(dir + "/other", 0644);
    ASSERT_TRUE(third.Ok());
    partPath = (*third)->Path();
  }
  EXPECT_FALSE(platform::Exists(partPath));
  EXPECT_FALSE(platform::Exists(dir + "/other"));
  ::unlink(target.c_str());
  ::rmdir(dir.c_str());
}

TEST(ImagesUpload, SendsExactlyTheDeclaredLength) {
  std::string dir = tempDir();
  const std::string path = dir + "/f.img";
  for (long long now : {500LL, 1000LL, 2000LL}) {  // shrunk, as it was, grown
    { std::ofstream(path, std::ios::binary) << std::string(1000, 'a'); }
    // The file is opened and measured at 1000 bytes before truncate changes it, as if it were
    // altered between declaring the length and sending it.
    auto in = platform::InputFile::Open(path);
    ASSERT_TRUE(in.Ok());
    ASSERT_EQ((*in)->Size(), 1000);
    ASSERT_EQ(::truncate(path.c_str(), now), 0);
    // The buffer takes at most 300 bytes, so the 1000 need at least four reads and the count has
    // to carry over between them. A file cut to 500 runs out early; one grown to 2000 still has
    // data once 1000 are sent. Both end in an error instead of a plain end of data.
    auto read = exactly(**in, 1000, "f.img");
    long long total = 0;
    Error err;
    char buf[300];
    for (;;) {
      auto n = read(buf, sizeof buf);
      if (!n.Ok()) {
        err = n.Err();
        break;
      }
      if (*n == 0) break;
      total += static_cast<long long>(*n);
    }
    if (now == 1000) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(total, 1000);
    } else {
      // Shrunk or grown, the file is not what was declared: a grown one
      // would otherwise be cut without a word.
      EXPECT_EQ(err.Text(), "f.img changed while it was sent") << now;
      EXPECT_LE(total, 1000);
    }
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}
