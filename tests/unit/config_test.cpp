/*
 * Exercises loading, repairing and saving of named contexts against a real config.json on disk.
 * The fixture points VORN_CONFIG_DIR at a temporary directory, so its write() and read() helpers
 * and the code under test meet at the same file. A file test typically plants text or saves a
 * Config, then checks either what Load and LoadFile give back or the exact bytes left behind. Save
 * returns an error object that is true on failure, so ASSERT_FALSE(c.Save()) demands success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/config.hpp"

namespace fs = std::filesystem;
using namespace vorn::config;

namespace {

// Each test gets its own settings directory.
class ConfigTest : public ::testing::Test {
 protected:
  // The variable names a settings subdirectory that is not created here, so a test starts with
  // neither directory nor file until write() or a save makes them.
  void SetUp() override {
    // mkdtemp fills in the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/vorn-config-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("VORN_CONFIG_DIR", (dir_ + "/settings").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VORN_CONFIG_DIR");
    fs::remove_all(dir_);
  }
  std::string file() const { return dir_ + "/settings/config.json"; }
  // The temporary stream closes at the end of its statement, so the text is on disk before a
  // following LoadFile. Earlier content is truncated.
  void write(const std::string& text) {
    fs::create_directories(dir_ + "/settings");
    std::ofstream(file()) << text;
  }
  // A file that cannot be opened reads as an empty string.
  std::string read() const {
    std::ifstream in(file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

TEST_F(ConfigTest, NoFileGivesImplicitDefault) {
  File f = LoadFile();
  ASSERT_EQ(f.Contexts.size(), 1u);
  EXPECT_EQ(f.CurrentContext, "default");
  EXPECT_EQ(f.Contexts["default"].URL, "");
  // An empty name selects the current context, while a name that is not there is an error listing
  // the ones that are.
  auto c = Load("");
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(c->Name(), "default");
  auto missing = Load("prod");
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Err().Text(), "no context named \"prod\" (have: default) - see 'vorn context add'");
}

TEST_F(ConfigTest, ReadingRepairsTheFile) {
  struct Case {
    const char* text;
    const char* current;
    std::vector<std::string> names;
  };
  // In the first case "gone" matches no context, so the current one becomes "a", first by name
  // although "b" comes first in the text. A null context still counts as present, and null
  // contexts or unparsable text fall back to a lone "default".
  const Case cases[] = {
      {R"({"current_context":"gone","contexts":{"b":{"url":"u"},"a":{}}})", "a", {"a", "b"}},
      {R"({"current_context":"x","contexts":{"x":null}})", "x", {"x"}},
      {R"({"contexts":null})", "default", {"default"}},
      {"not json", "default", {"default"}},
      {"", "default", {"default"}},
  };
  for (const auto& c : cases) {
    write(c.text);
    File f = LoadFile();
    EXPECT_EQ(f.CurrentContext, c.current) << c.text;
    EXPECT_EQ(f.Names(), c.names) << c.text;
    // The planted JSON holds no name inside a context, so each Config must get its own from the
    // map key.
    for (auto& [name, cfg] : f.Contexts) EXPECT_EQ(cfg.Name(), name);
  }
}

TEST_F(ConfigTest, SessionValid) {
  long long now = std::time(nullptr);
  struct Case {
    std::string token;
    long long expires;
    bool valid;
  };
  // An expiry of 0 means no known end, so "t" with 0 is valid. The end itself is exclusive: a
  // token expiring at now is already invalid, and stays so if the clock ticks during the loop.
  const Case cases[] = {
      {"", 0, false},         {"", now + 100, false}, {"t", 0, true},
      {"t", now + 100, true}, {"t", now, false},      {"t", now - 1, false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Token = c.token;
    cfg.TokenExpires = c.expires;
    EXPECT_EQ(cfg.SessionValid(), c.valid) << c.token << " " << c.expires - now;
  }
}

TEST(ConfigNormalizeURL, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  engine.example:8443/ ", "https://engine.example:8443"},
      {"https://e.example/api/v1", "https://e.example"},
      {"https://e.example/api/v1x", "https://e.example/api/v1x"},
      {"https://e.example/api/v1//", "https://e.example"},
      {"http://e.example/api/v1/", "http://e.example"},
      {"https://e.example/base/", "https://e.example/base"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeURL(c.in), c.out) << c.in;
}

TEST_F(ConfigTest, SaveWritesTheExactForm) {
  Config c = *Load("");
  c.URL = "https://e.example";
  c.Token = "tok";
  c.TokenExpires = 1700000000;
  c.Username = "admin";
  // Without this call the changed address would count as an override for this run and be left out
  // of the file.
  c.PersistURL();
  ASSERT_FALSE(c.Save());
  EXPECT_EQ(read(),
            "{\n"
            "  \"current_context\": \"default\",\n"
            "  \"contexts\": {\n"
            "    \"default\": {\n"
            "      \"url\": \"https://e.example\",\n"
            "      \"token\": \"tok\",\n"
            "      \"token_expires\": 1700000000,\n"
            "      \"username\": \"admin\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits. The file holds a token, so only its owner may have access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/settings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but the file and its lock is left beside it.
  for (const auto& e : fs::directory_iterator(dir_ + "/settings")) {
    std::string n = e.path().filename();
    EXPECT_TRUE(n == "config.json" || n == "config.json.lock") << n;
  }
}

TEST_F(ConfigTest, SavingANamedContextKeepsTheImplicitDefault) {
  Config prod;
  prod.name = "prod";
  // Setting both fields alike keeps the address from looking like an unsaved override.
  prod.URL = prod.origURL = "https://prod";
  ASSERT_FALSE(prod.Save());
  File f = LoadFile();
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"default", "prod"}));
  // Saving "prod" into a missing file must not make it current.
  EXPECT_EQ(f.CurrentContext, "default");
}

TEST_F(ConfigTest, OverriddenAddressIsNotSavedUnlessPersisted) {
  write(R"({"current_context":"a","contexts":{"a":{"url":"https://stored"}}})");
  Config c = *Load("a");
  c.URL = "https://override";
  c.Token = "t";
  ASSERT_FALSE(c.Save());
  // The token was written by the same save that left the stored address alone.
  EXPECT_EQ(Load("a")->URL, "https://stored");
  EXPECT_EQ(Load("a")->Token, "t");
  c.PersistURL();
  ASSERT_FALSE(c.Save());
  EXPECT_EQ(Load("a")->URL, "https://override");
}

TEST_F(ConfigTest, DamagedFileIsNeverOverwritten) {
  // The text lacks its closing braces, so it does not parse. Loading gives the implicit default,
  // and writing that back would wipe out context "a".
  const std::string damaged = R"({"current_context":"a","contexts":{"a":{"url":"https://a"},)";
  write(damaged);
  Config c = *Load("");
  c.Token = "t";
  vorn::Error err = c.Save();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(file()), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("fix or move it"), std::string::npos) << err.Text();
  EXPECT_EQ(read(), damaged);
  File f = LoadFile();
  // Saving the whole File must refuse as well, not just saving one Config.
  EXPECT_TRUE(f.Save());
  EXPECT_EQ(read(), damaged);
}

TEST_F(ConfigTest, ConcurrentSavesKeepEveryContext) {
  // Several processes each save their own contexts at the same time.
  const int procs = 6, each = 15;
  // Each save reads, changes and rewrites one shared file, so two overlapping saves without a lock
  // could lose a context.
  std::vector<pid_t> pids;
  for (int p = 0; p < procs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < each; ++i) {
        Config c;
        c.name = "p" + std::to_string(p) + "-" + std::to_string(i);
        c.URL = c.origURL = "https://" + c.name;
        // A child reports through its exit status, since a failed expectation there would not
        // reach the parent. _exit also keeps it from running the fixture's TearDown, which would
        // delete the directory under its siblings.
        if (c.Save()) ::_exit(1);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  File f = LoadFile();
  // 6 * 15 saved contexts plus the implicit default make 91.
  EXPECT_EQ(f.Contexts.size(), static_cast<size_t>(procs * each + 1));
  auto parsed = nlohmann::json::parse(read(), nullptr, false);
  EXPECT_FALSE(parsed.is_discarded());
}

TEST_F(ConfigTest, NoSettingsDirectory) {
  ::unsetenv("VORN_CONFIG_DIR");
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The values are copied before the environment changes, as getenv's pointers may not survive
  // that. Later the pointers only tell set from unset.
  std::string h = home ? home : "", x = xdg ? xdg : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(Dir(), "");
  Config c;
  EXPECT_EQ(c.Save().Text(), "cannot find a config directory - set VORN_CONFIG_DIR");
  EXPECT_EQ(LoadFile().Contexts.size(), 1u);
  // The checks above are EXPECTs, so a failure still reaches this restoring of the environment for
  // later tests.
  if (home) ::setenv("HOME", h.c_str(), 1);
  if (xdg) ::setenv("XDG_CONFIG_HOME", x.c_str(), 1);
}

}  // namespace

namespace {

TEST_F(ConfigTest, TextThatIsNotUTF8IsRefusedNotWritten) {
  Config ok = *Load("");
  ok.URL = ok.origURL = "https://a";
  ASSERT_FALSE(ok.Save());
  // A good file is saved first, so the refused save has content it could have damaged.
  const std::string before = read();
  Config bad;
  // The byte 0xff never occurs in UTF-8, and the name would become a JSON key.
  bad.name = "bad\xff";
  bad.URL = bad.origURL = "https://b";
  vorn::Error err = bad.Save();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("not UTF-8"), std::string::npos) << err.Text();
  EXPECT_EQ(read(), before);
}

}  // namespace
