// What comes from outside at its limits: numbers, durations, addresses,
// text, nesting, the contexts file and its lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/client.hpp"
#include "cli/command.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/threads.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ReliabilityDuration, LimitsNeverThrow) {
  struct Case {
    std::string in;
    bool ok;
    long long ns;
  };
  const std::vector<Case> cases = {
      {"9223372036854775807ns", true, LLONG_MAX},
      {"9223372036854775808ns", false, 0},
      {"-9223372036854775808ns", true, LLONG_MIN},
      {"-9223372036854775809ns", false, 0},
      {"2562047h47m16.854775807s", true, LLONG_MAX},
      {"2562047h47m16.854775808s", false, 0},
      {"2562048h", false, 0},
      {"1" + std::string(400, '0') + "s", false, 0},
      {"0." + std::string(400, '0') + "1s", true, 0},
      {"1." + std::string(400, '9') + "s", true, 2000000000},
      {"1.5h", true, 5400000000000},
      {".5s", true, 500000000},
      {"1.s", true, 1000000000},
      {"-5s", true, -5000000000},
      {"+1m", true, 60000000000},
      {"1h-1s", false, 0},
      {".", false, 0},
      {".s", false, 0},
      {"-", false, 0},
      {"1e3s", false, 0},
      {"5", false, 0},
  };
  for (const auto& c : cases) {
    auto d = cli::ParseDuration(c.in);
    ASSERT_EQ(d.Ok(), c.ok) << c.in.substr(0, 40) << " " << (d.Ok() ? "" : d.Err().Text().substr(0, 80));
    if (c.ok) {
      EXPECT_EQ(d->count(), c.ns) << c.in.substr(0, 40);
    }
  }
}

TEST(ReliabilityDuration, PositiveFlagRefusesZeroAndBelow) {
  cli::Duration timeout{};
  cli::Command root("app", "An app");
  root.DurationFlag(&timeout, "timeout", "", std::chrono::minutes(30), "how long").positive = true;
  root.Run = [](cli::Command&, const std::vector<std::string>&) { return Error{}; };
  for (const char* bad : {"--timeout=0", "--timeout=-5s", "--timeout=0.0000000001s"}) {
    root.ResetFlags();
    Error err = cli::Execute(root, {bad}, Context::Background());
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Text(), "--timeout must be more than 0s");
  }
  root.ResetFlags();
  Error err = cli::Execute(root, {"--timeout", "1" + std::string(400, '0') + "s", "--help"}, Context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("invalid argument \"1000")) << err.Text().substr(0, 80);
  root.ResetFlags();
  EXPECT_FALSE(cli::Execute(root, {"--timeout=1ns"}, Context::Background()));
  EXPECT_EQ(timeout.count(), 1);
}

TEST(ReliabilityNumbers, ParseInt) {
  struct Case {
    const char* in;
    std::optional<long long> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"9223372036854775807", LLONG_MAX},
      {"-9223372036854775808", LLONG_MIN},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
}

TEST(ReliabilityAddress, CredentialsAreRefused) {
  struct Case {
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {"https://engine.example", false},
      {"engine.example:8443", false},
      {"http://10.0.0.1:8080/vorn/api/v1", false},
      {"https://engine.example/path@with-at", false},
      {"https://engine.example?who=a@b", false},
      {"https://engine.example#a@b", false},
      {"http://bob:S3cretPW@host", true},
      {"https://bob@host", true},
      {"bob:pw@host:8443", true},
      {"https://:pw@host/", true},
      {"https://@host", true},
  };
  for (const auto& c : cases) {
    Error err = CheckAddress(c.url);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.url;
    if (err) {
      EXPECT_TRUE(err.Is(ErrAddressCredentials));
      EXPECT_EQ(err.Text(), "an engine address holds no user name or password - sign in with 'vorn login'");
    }
  }
}

TEST(ReliabilityText, ValidUTF8) {
  struct Case {
    std::string in;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"gr\xc3\xbc\xc3\x9f", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"pa\xffss", false},
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
}

TEST(ReliabilityText, ShortenCutsAtCharacters) {
  EXPECT_EQ(Shorten("abc", 3), "abc");
  EXPECT_EQ(Shorten("abcd", 3), "abc...");
  EXPECT_EQ(Shorten("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9...");
  EXPECT_EQ(Shorten(std::string(5000, 'x'), 1000), std::string(1000, 'x') + "...");
}

TEST(ReliabilityJSON, NestingIsBounded) {
  struct Case {
    std::string text;
    bool deep;
  };
  const std::vector<Case> cases = {
      {repeat("[", 256) + repeat("]", 256), false},
      {repeat("[", 257) + repeat("]", 257), true},
      {repeat("{\"a\":", 257) + "1" + repeat("}", 257), true},
      // Brackets inside strings, escaped quotes included, do not count.
      {"[\"" + repeat("[", 300) + "\\\"" + repeat("{", 300) + "\"]", false},
      // Depth, not count: many shallow arrays side by side.
      {"[" + repeat("[[]],", 1000) + "[]]", false},
      {repeat("[", 60000), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NestedDeeperThan(c.text, kMaxJSONDepth), c.deep) << c.text.substr(0, 40);
    // The lenient reader takes the same bound: too deep reads as discarded.
    EXPECT_EQ(ParseOrDiscard(c.text).is_discarded(), c.deep) << c.text.substr(0, 40);
    auto parsed = ParseJSON(c.text, "the engine's answer");
    if (c.deep) {
      ASSERT_FALSE(parsed.Ok());
      EXPECT_TRUE(parsed.Err().Is(ErrJSONTooDeep));
      EXPECT_EQ(parsed.Err().Text(), "the engine's answer is nested too deeply (more than 256 levels)");
    }
  }
  std::string deepRecord = "[{\"id\":\"a\",\"x\":" + repeat("[", 60000) + repeat("]", 60000) + "}]";
  auto recs = api::Records(deepRecord);
  ASSERT_FALSE(recs.Ok());
  EXPECT_EQ(recs.Err().Text(), "the engine's answer is nested too deeply (more than 256 levels)");
}

TEST(ReliabilityJSON, LenientReaderDiscardsWhatItCannotRead) {
  EXPECT_TRUE(ParseOrDiscard("").is_discarded());
  EXPECT_TRUE(ParseOrDiscard("{\"a\":").is_discarded());
  EXPECT_TRUE(ParseOrDiscard("[1] trailing").is_discarded());
  EXPECT_EQ(ParseOrDiscard("{\"a\":[1,2]}")["a"][1], 2);
}

TEST(ReliabilityJSON, ErrorsNeverQuoteTheText) {
  for (const std::string text : {"{\"password\": \"pa\xffss\"}", "{\"password\": secret-word}", "[\"\xc3\"]"}) {
    auto parsed = ParseJSON(text, "the body");
    ASSERT_FALSE(parsed.Ok());
    const std::string& msg = parsed.Err().Text();
    EXPECT_TRUE(msg.starts_with("the body is not JSON: ")) << msg;
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
    EXPECT_TRUE(ValidUTF8(msg)) << Quote(msg);
    EXPECT_EQ(msg.find("last read"), std::string::npos) << msg;
  }
}

TEST(ReliabilityHTTPError, MessageIsCut) {
  Error err = api::MakeHTTPError(500, "Oops " + std::string(20000, 'x'));
  EXPECT_EQ(err.Text(), "Oops " + std::string(995, 'x') + "...");
  EXPECT_EQ(err.As<api::HTTPError>()->Body.size(), 20005u);
  // A long page made for a browser is named by its title alone.
  Error page = api::MakeHTTPError(500, "<html><title>Down</title>" + std::string(20000, 'x') + "</html>");
  EXPECT_EQ(page.Text(), "500 Internal Server Error (an HTML page: Down)");
  EXPECT_EQ(api::MakeHTTPError(500, R"({"detail": "short"})").Text(), "short");
  // A deep error body is not decoded; its text stands (cut).
  EXPECT_EQ(api::MakeHTTPError(500, repeat("[", 2000)).Text(), repeat("[", 1000) + "...");
}

// Each test gets its own settings directory.
class ReliabilityConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-reliability-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("VORN_CONFIG_DIR", (dir_ + "/settings").c_str(), 1);
    fs::create_directories(dir_ + "/settings");
  }
  void TearDown() override {
    ::unsetenv("VORN_CONFIG_DIR");
    fs::remove_all(dir_);
  }
  std::string file() const { return dir_ + "/settings/config.json"; }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static config::Config named(const std::string& name) {
    config::Config c;
    c.name = name;
    c.URL = c.origURL = "https://" + name;
    return c;
  }
  std::string dir_;
};

TEST_F(ReliabilityConfig, OnlyARegularFileIsRead) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      {"too large",
       [](const std::string& p) {
         std::string big = "{\"contexts\": {\"a\": {\"url\": \"" + std::string(config::kMaxFileSize, 'x') + "\"}}}";
         write(p, big);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(file());
    c.make(file());
    const auto start = std::chrono::steady_clock::now();
    config::File f = config::LoadFile();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    EXPECT_EQ(f.Names(), std::vector<std::string>{"default"}) << c.what;
    Error err = named("prod").Save();
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.Text().find("does not hold valid settings"), std::string::npos) << c.what << ": " << err.Text();
  }
}

TEST_F(ReliabilityConfig, UnknownKeysAreKept) {
  write(file(), R"({
  "current_context": "a",
  "contexts": {
    "a": {"url": "https://a", "colour": "blue", "token": "t", "limits": {"cpu": 2}}
  },
  "future": [1, {"x": null}]
})");
  ASSERT_FALSE(named("b").Save());
  config::Config a = *config::Load("a");
  a.Token = "renewed";
  ASSERT_FALSE(a.Save());
  EXPECT_EQ(read(file()), R"({
  "current_context": "a",
  "contexts": {
    "a": {
      "url": "https://a",
      "token": "renewed",
      "colour": "blue",
      "limits": {
        "cpu": 2
      }
    },
    "b": {
      "url": "https://b"
    }
  },
  "future": [
    1,
    {
      "x": null
    }
  ]
}
)");
}

TEST_F(ReliabilityConfig, SavingThroughALinkWritesItsTarget) {
  fs::create_directories(dir_ + "/real");
  const std::string target = dir_ + "/real/contexts.json";
  write(target, R"({"current_context": "a", "contexts": {"a": {"url": "https://a", "token": "old"}}})");
  ::chmod(target.c_str(), 0644);
  fs::create_symlink("../real/contexts.json", file());
  ASSERT_FALSE(named("b").Save());
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(fs::read_symlink(file()), "../real/contexts.json");
  EXPECT_NE(read(target).find("\"b\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing of the save is left beside the link or the target.
  for (const auto& dir : {dir_ + "/settings", dir_ + "/real"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

TEST_F(ReliabilityConfig, StaleTemporaryFilesAreRemoved) {
  const std::string old1 = file() + ".tmp-aB3dE9", fresh = file() + ".tmp-Zz0Zz0", other = file() + ".tmp-notours";
  for (const auto& p : {old1, fresh, other}) write(p, R"({"contexts": {"x": {"token": "leaked"}}})");
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  fs::last_write_time(old1, old);
  fs::last_write_time(other, old);
  ASSERT_FALSE(named("a").Save());
  EXPECT_FALSE(fs::exists(old1));
  EXPECT_TRUE(fs::exists(fresh));  // perhaps a save in progress
  EXPECT_TRUE(fs::exists(other));  // not a name this program makes
}

TEST_F(ReliabilityConfig, LockWaitEndsWithTheCommandOrGivesUp) {
  // Another process's save holds the lock (flock conflicts between open files).
  const std::string lockPath = file() + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  auto busy = platform::LockFile(lockPath, nullptr, std::chrono::milliseconds(200));
  ASSERT_FALSE(busy.Ok());
  EXPECT_TRUE(busy.Err().Is(platform::ErrLockBusy));

  ContextPtr ctx = Context::Background()->WithCancel();
  std::thread interrupt([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Error err = named("a").Save(ctx);
  interrupt.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrCancelled));
  EXPECT_EQ(err.Text(), "stopped waiting to save " + file());
  EXPECT_FALSE(fs::exists(file()));

  ::close(fd);
  EXPECT_FALSE(named("a").Save());
}

}  // namespace

// With no room for another thread's stack, work meant for a thread is done
// in the caller's, and the program goes on. The limit is set in a fresh run
// of this test program (stacks of earlier threads are kept for reuse, so a
// fork of this one could start a thread without new memory).
TEST(Threads, WorkIsDoneHereWhenNoThreadCanStart) {
#if defined(VORN_ASAN)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#else
  if (std::getenv("VORN_THREADS_CHILD")) {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit lim{now + (2u << 20), now + (2u << 20)};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    int ran = 0;
    bool anyStarted = false;
    for (int i = 0; i < 3; ++i) {
      std::thread t = platform::StartOrRun([&ran] { ++ran; });
      if (t.joinable()) {
        anyStarted = true;
        t.join();
      }
    }
    _exit(anyStarted ? 2 : ran == 3 ? 0 : 1);
  }
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    setenv("VORN_THREADS_CHILD", "1", 1);
    execl("/proc/self/exe", "vorn_unit", "--gtest_filter=Threads.WorkIsDoneHereWhenNoThreadCanStart",
          static_cast<char*>(nullptr));
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: work was lost; 2: a thread started within the limit; 3: no limit set; 4: could not run";
#endif
}
