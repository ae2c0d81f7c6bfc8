/*
 * Exercises a program's self-update and the clean-up of its settings with real bytes and files.
 * The update tests follow its stages: matching a download against a checksum list, choosing an
 * archive for the platform, pulling the executable out, and swapping it in while SIGINT is held
 * back. Archives are built in memory with libarchive, and tests that touch the disk share a
 * fixture that gives each one a fresh directory under /tmp. Several tests compare whole error
 * texts, so rewording a message breaks them.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/uninstall.hpp"
#include "cmd/update.hpp"
#include "platform/archive.hpp"
#include "platform/selfpath.hpp"
#include "release/release.hpp"

namespace fs = std::filesystem;

namespace vorn::cmd {
namespace {

using platform::ArchiveKind;

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(UpdateVerifySHA256, FirstLineNamingTheFileDecides) {
  const std::string data = "the program";
  const std::string good = release::Sha256Hex(data);
  // A SHA-256 in hex is 64 characters long, so this digest is well formed and can fail only by not
  // matching.
  const std::string bad(64, '0');
  struct Case {
    const char* what;
    std::string list;
    std::string err;  // empty: no error
  };
  // Order within the list matters. In the three-field case the line ending in "extra" carries the
  // good digest; if it counted, the check would pass, but it is skipped and the bad line after it
  // decides. The CRLF case also starts with a blank line, which must not end the search.
  const std::vector<Case> cases = {
      {"listed once", good + "  vorn.tar.gz\n", ""},
      {"binary-mode star", good + " *vorn.tar.gz\n", ""},
      {"upper-case digest, CRLF", "\r\n" + upper(good) + "  vorn.tar.gz\r\n", ""},
      {"first good line wins", good + "  vorn.tar.gz\n" + bad + "  vorn.tar.gz\n", ""},
      {"first bad line wins", bad + "  vorn.tar.gz\n" + good + "  vorn.tar.gz\n",
       "vorn.tar.gz does not match its checksum"},
      {"other names and three-field lines pass",
       good + "  other\n" + good + "  vorn.tar.gz extra\n" + bad + "  vorn.tar.gz\n",
       "vorn.tar.gz does not match its checksum"},
      {"no line", good + "  vorn.zip\n", "there is no checksum for vorn.tar.gz"},
      {"a longer name is another name", good + "  vorn.tar.gz.sig\n", "there is no checksum for vorn.tar.gz"},
  };
  for (const auto& c : cases) {
    Error e = verifySHA256(data, c.list, "vorn.tar.gz");
    EXPECT_EQ(e.Text(), c.err) << c.what;
  }
}

TEST(UpdateArchiveFor, Platforms) {
  struct Case {
    const char *os, *arch, *name, *file;
    ArchiveKind kind;
  };
  // Windows alone differs, both in the archive's format and in the .exe suffix of the program
  // inside it.
  const std::vector<Case> cases = {
      {"windows", "amd64", "vorn_windows_amd64.zip", "vorn.exe", ArchiveKind::Zip},
      {"linux", "amd64", "vorn_linux_amd64.tar.gz", "vorn", ArchiveKind::TarGz},
      {"darwin", "arm64", "vorn_darwin_arm64.tar.gz", "vorn", ArchiveKind::TarGz},
  };
  for (const auto& c : cases) {
    archiveName a = archiveFor(c.os, c.arch);
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.file, c.file);
    EXPECT_EQ(a.kind, c.kind) << c.name;
  }
}

// One entry of a test archive: a regular file, or a symbolic link to `data`.
struct Entry {
  std::string path;
  std::string data;
  bool link = false;
};

// Returns the finished archive's bytes. Entries are written in the order given, which the
// extraction cases rely on when a name occurs twice.
std::string makeArchive(ArchiveKind kind, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  if (kind == ArchiveKind::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_ustar(a);
  }
  // libarchive writes into this fixed 1 MiB block and does not grow it, so the entries must fit.
  // The string must not be resized while the archive is open, as that could move the memory being
  // written to.
  std::string buf(1 << 20, '\0');
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, 0755);
    if (e.link) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.data.c_str());
      // The size goes into the header, so it is set before the header is written. A link has no
      // body: its target is in the header, and no data follows.
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (!e.link) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the end of the archive, so `used` is final only from
  // here on; cutting the buffer earlier would lose the tail.
  archive_write_close(a);
  archive_write_free(a);
  buf.resize(used);
  return buf;
}

TEST(UpdateExtractBinary, Cases) {
  struct Case {
    const char* what;
    ArchiveKind kind;
    std::vector<Entry> entries;
    std::string file;
    std::string want;  // the bytes, or the error's text
    bool ok;
  };
  // Only the last part of a path is compared, and the first regular file that matches wins:
  // "dist/linux/vorn" gives "ELF new" although "dist/vorn" follows. "vorn/README" does not match,
  // since there the name is a directory.
  const std::vector<Case> cases = {
      {"tar.gz, in a sub-directory",
       ArchiveKind::TarGz,
       {{"README", "read me"}, {"dist/linux/vorn", "ELF new"}, {"dist/vorn", "second"}},
       "vorn",
       "ELF new",
       true},
      {"tar.gz, a symbolic link of the name is refused",
       ArchiveKind::TarGz,
       {{"vorn", "/bin/sh", true}},
       "vorn",
       "vorn is not in the archive",
       false},
      {"tar.gz, a link passed over for the file after it",
       ArchiveKind::TarGz,
       {{"vorn", "/bin/sh", true}, {"bin/vorn", "ELF real"}},
       "vorn",
       "ELF real",
       true},
      {"tar.gz, the base name must match exactly",
       ArchiveKind::TarGz,
       {{"vorn-helper", "x"}, {"vorn/README", "y"}},
       "vorn",
       "vorn is not in the archive",
       false},
      {"zip, in a sub-directory",
       ArchiveKind::Zip,
       {{"LICENSE", "text"}, {"dist/vorn.exe", "MZ new"}},
       "vorn.exe",
       "MZ new",
       true},
      {"zip, missing", ArchiveKind::Zip, {{"vorn", "x"}}, "vorn.exe", "vorn.exe is not in the archive", false},
  };
  for (const auto& c : cases) {
    auto got = platform::extractBinary(makeArchive(c.kind, c.entries), c.kind, c.file);
    if (c.ok) {
      // ASSERT rather than EXPECT, because the next line dereferences the result, which must hold
      // a value by then.
      ASSERT_TRUE(got.Ok()) << c.what << ": " << got.Err().Text();
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      ASSERT_FALSE(got.Ok()) << c.what;
      EXPECT_EQ(got.Err().Text(), c.want) << c.what;
    }
  }
  // Not an archive of the kind at all: the reader's own error.
  auto garbage = platform::extractBinary("not gzip data at all", ArchiveKind::TarGz, "vorn");
  ASSERT_FALSE(garbage.Ok());
  // An unreadable download must stay distinguishable from a readable archive that lacks the
  // program.
  EXPECT_NE(garbage.Err().Text(), "vorn is not in the archive");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& data) {
  // The temporary stream is closed at the end of the statement, so the data is written out before
  // a test reads the file back. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << data;
}

class UpdateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/vorn-update-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Includes dot files, so a leftover temporary file shows up in a comparison. The set makes the
  // directory's listing order irrelevant.
  std::set<std::string> names() const {
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(dir_)) n.insert(e.path().filename().string());
    return n;
  }
  std::string dir_;
};

TEST_F(UpdateFiles, ReplaceExecutableKeepsTheOldOne) {
  const std::string target = dir_ + "/vorn";
  writeFile(target, "first");
  fs::permissions(target, fs::perms(0755));
  // Two rounds show that an existing .old is replaced: after "second" it holds "first", after
  // "third" it holds "second".
  for (const std::string build : {"second", "third"}) {
    auto file = platform::CreateBeside(target, ".vorn-update-");
    ASSERT_TRUE(file.Ok()) << file.Err().Text();
    ASSERT_FALSE(platform::FinishFile(*file, build, 0755)) << build;
    const std::string before = readFile(target);
    ASSERT_FALSE(platform::replaceExecutable(target, file->path)) << build;
    EXPECT_EQ(readFile(target), build);
    EXPECT_EQ(readFile(target + ".old"), before) << "the .old of the update to " << build;
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
  }
  EXPECT_EQ(names(), (std::set<std::string>{"vorn", "vorn.old"}));
}

TEST_F(UpdateFiles, ReplaceExecutableFailingAtTheLastStepKeepsTheOriginal) {
  const std::string target = dir_ + "/vorn";
  writeFile(target, "original");
  writeFile(target + ".old", "older");
  // The last step, the rename of the new file over the target, fails.
  Error e = platform::replaceExecutable(target, dir_ + "/.vorn-update-gone");
  ASSERT_TRUE(e);
  EXPECT_TRUE(platform::IsNotExist(e)) << e.Text();
  EXPECT_EQ(readFile(target), "original");
  EXPECT_EQ(names(), (std::set<std::string>{"vorn"}));
}

int gInterrupts = 0;

TEST(UpdateHeldInterrupts, AnInterruptWaitsForTheEndOfTheSwap) {
  struct sigaction counting {
  }, before{};
  // sa_handler takes a plain function pointer, so the lambda cannot capture, and the counter has
  // to live outside the test.
  counting.sa_handler = [](int) { ++gInterrupts; };
  sigemptyset(&counting.sa_mask);
  ::sigaction(SIGINT, &counting, &before);
  {
    // The inner scope sets when the hold ends. Two interrupts raised inside it leave the count at
    // 0, and leaving the scope delivers a single one, so it becomes 1 and not 2.
    platform::HeldInterrupts held;
    ::raise(SIGINT);
    ::raise(SIGINT);
    EXPECT_EQ(gInterrupts, 0);
  }
  EXPECT_EQ(gInterrupts, 1);  // raised once more, to the handler that was there
  ::sigaction(SIGINT, &before, nullptr);
}

TEST(UpdateCannotWrite, OnlyPermissionErrors) {
  auto denied = std::make_shared<platform::SystemError>();
  denied->code = EACCES;
  // The system error sits beneath two layers of wrapping, so EACCES has to be found through the
  // chain and not on the outermost error.
  Error refused = Error::Wrapf(Error::WithDetail("create /usr/bin/.vorn-update-*: Permission denied", denied), "x: ");
  Error e = cannotWrite(refused, "/usr/bin/vorn");
  EXPECT_EQ(e.Text(),
            "may not write /usr/bin/vorn - run this again with the rights to (sudo), or install again with install.sh");
  // The new text replaces the old one, but the cause stays reachable.
  EXPECT_TRUE(e.Is(refused));

  Error other = Error::New("disk full");
  EXPECT_EQ(cannotWrite(other, "/usr/bin/vorn"), other);
}

TEST_F(UpdateFiles, RemoveSettingsTakesOnlyItsOwnFiles) {
  // A temporary name counts only with six characters after ".tmp-": "Ab12Cd" goes, "toolong1" with
  // eight stays. "dir123" has six too, but it is a directory and is kept.
  for (const char* n : {"config.json", "config.json.lock", "config.json.tmp", "config.json.tmp-Ab12Cd", "history",
                        "history.tmp-x9Y8z7", "notes.txt", "config.json.tmp-toolong1", "config.json.bak"}) {
    writeFile(dir_ + "/" + n, "x");
  }
  fs::create_directory(dir_ + "/config.json.tmp-dir123");
  removedSettings r = removeSettings(dir_);
  EXPECT_FALSE(r.err) << r.err.Text();
  std::vector<std::string> want;
  for (const char* n : {"config.json", "config.json.tmp", "config.json.tmp-Ab12Cd", "history", "history.tmp-x9Y8z7",
                        "config.json.lock"}) {
    want.push_back(dir_ + "/" + n);
  }
  // Compares the order as well: each settings file is followed by its temporary files, and the
  // lock comes last.
  EXPECT_EQ(r.removed, want);
  EXPECT_EQ(names(), (std::set<std::string>{"notes.txt", "config.json.tmp-toolong1", "config.json.bak",
                                            "config.json.tmp-dir123"}));

  // Emptied, the directory goes too.
  fs::remove(dir_ + "/config.json.tmp-dir123");
  for (const char* n : {"notes.txt", "config.json.tmp-toolong1", "config.json.bak"}) fs::remove(dir_ + "/" + n);
  writeFile(dir_ + "/config.json", "{}");
  r = removeSettings(dir_);
  // The directory is reported last, after its contents. In the first call it still held other
  // entries, so it stayed, without an error.
  EXPECT_EQ(r.removed, (std::vector<std::string>{dir_ + "/config.json", dir_}));
  EXPECT_FALSE(fs::exists(dir_));
}

}  // namespace
}  // namespace vorn::cmd
