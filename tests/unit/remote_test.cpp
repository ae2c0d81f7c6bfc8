#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/install.hpp"
#include "cmd/remote.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn::cmd;
using namespace std::chrono_literals;

namespace {

// What `sh` reads back from a script's text.
std::string shellEcho(const std::string& words) {
  installHost here;
  std::string out;
  Error err = here.output(Context::Background(), "for w in " + words + "; do printf '[%s]' \"$w\"; done", nullptr, out);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

TEST(RemoteQuote, Shq) {
  struct Case {
    std::string value, quoted;
  } cases[] = {
      {"", "''"},         {"it's", "'it'\\''s'"}, {"a\nb", "'a\nb'"},
      {"$(x)", "'$(x)'"}, {"-rf", "'-rf'"},       {"`id` \"q\" \\ *", "'`id` \"q\" \\ *'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shq(c.value), c.quoted);
    EXPECT_EQ(shellEcho(shq(c.value)), "[" + c.value + "]") << c.value;
  }
}

TEST(RemoteQuote, Shjoin) {
  EXPECT_EQ(shjoin({"--admin", "it's"}), "'--admin' 'it'\\''s'");
  EXPECT_EQ(shjoin({""}), "''");
  EXPECT_EQ(shjoin({}), "");
  EXPECT_EQ(shellEcho(shjoin({"a b", "", "it's", "$HOME"})), "[a b][][it's][$HOME]");
}

TEST(RemoteHost, SshArgs) {
  installHost h{"root@203.0.113.7", ""};
  EXPECT_EQ(h.sshArgs("echo hi", true),
            (std::vector<std::string>{"-o", "LogLevel=ERROR", "-t", "--", "root@203.0.113.7", "echo hi"}));
  EXPECT_EQ(h.sshArgs("echo hi", false),
            (std::vector<std::string>{"-o", "LogLevel=ERROR", "-T", "--", "root@203.0.113.7", "echo hi"}));
  installHost shared{"h", "/tmp/s/control"};
  EXPECT_EQ(shared.sshArgs("x", false),
            (std::vector<std::string>{"-o", "LogLevel=ERROR", "-o", "ControlMaster=auto", "-o",
                                      "ControlPath=/tmp/s/control", "-o", "ControlPersist=120", "-T", "--", "h", "x"}));

  // Without a terminal on standard input the interactive run still uses -T.
  auto p = h.command(Context::Background(), "x", true);
  EXPECT_EQ(p.spec.program, "ssh");
  EXPECT_EQ(p.spec.args[2], ::isatty(0) ? "-t" : "-T");
  EXPECT_TRUE(p.spec.inheritStdin);

  installHost here;
  EXPECT_EQ(here.String(), "this machine");
  EXPECT_EQ(h.String(), "root@203.0.113.7");
  auto local = here.command(Context::Background(), "echo hi", false);
  EXPECT_EQ(local.spec.program, "sh");
  EXPECT_EQ(local.spec.args, (std::vector<std::string>{"-c", "echo hi"}));
  EXPECT_FALSE(local.spec.inheritStdin);
}

// A fake ssh first on PATH for one test: it notes its arguments and prints
// the given text.
class RemoteFakeSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-remote-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void answer(const std::string& text) {
    std::ofstream(dir_ + "/answer") << text;
    std::ofstream(dir_ + "/ssh") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << dir_ << "/args\ncat " << dir_
                                 << "/answer\n";
    ::chmod((dir_ + "/ssh").c_str(), 0755);
  }
  std::string args() {
    std::ifstream in(dir_ + "/args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_, oldPath_;
};

TEST_F(RemoteFakeSsh, SshAddress) {
  struct Case {
    std::string config, want;
  } cases[] = {
      {"user root\nhostname 2001:db8::5\nport 22\n", "https://[2001:db8::5]/"},
      {"hostname vorn.example.org\nhostname other\n", "https://vorn.example.org/"},
      {"hostname a b\nport 22\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    answer(c.config);
    EXPECT_EQ((installHost{"-oProxyCommand=x", ""}.sshAddress(Context::Background())), c.want) << c.config;
  }
  EXPECT_TRUE(args().starts_with("-T\n-G\n--\n-oProxyCommand=x\n")) << args();
  EXPECT_EQ(installHost{}.sshAddress(Context::Background()), "");
}

TEST_F(RemoteFakeSsh, CloseRemovesOnlyItsOwnDirectory) {
  answer("");
  fs::create_directory(dir_ + "/sockets");
  installHost given{"h", dir_ + "/sockets/control"};
  given.close();
  EXPECT_TRUE(fs::exists(dir_ + "/sockets"));
  EXPECT_NE(args().find("-O\nexit\n--\nh\n"), std::string::npos);

  installHost shared{"h", ""};
  ASSERT_FALSE(shared.shareConnection());
  std::string made = fs::path(shared.control).parent_path();
  EXPECT_TRUE(fs::is_directory(made));
  shared.close();
  EXPECT_FALSE(fs::exists(made));
}

TEST(RemoteRun, OutputAndInput) {
  installHost here;
  std::string out;
  EXPECT_FALSE(here.output(Context::Background(), "echo one; echo two", nullptr, out));
  EXPECT_EQ(out, "one\ntwo\n");

  // Without input the script reads nothing.
  out.clear();
  EXPECT_FALSE(here.output(Context::Background(), "cat; echo end", nullptr, out));
  EXPECT_EQ(out, "end\n");

  // A large input echoed back: both directions move at once.
  std::string big(4 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4097) big[i] = '\n';
  out.clear();
  Error err = here.output(Context::Background(), "cat", &big, out);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(out.size(), big.size());
  EXPECT_TRUE(out == big);

  // What came before a failure is kept.
  out.clear();
  err = here.output(Context::Background(), "echo partial; exit 3", nullptr, out);
  EXPECT_EQ(err.Text(), "sh: exit status 3");
  EXPECT_EQ(out, "partial\n");

  err = platform::RunProcess(Context::Background(), {"/nonexistent/program", {}, false, false, "", false});
  EXPECT_EQ(err.Text(), "cannot run /nonexistent/program: No such file or directory");
}

TEST(RemoteRun, InputToAProgramThatStoppedReading) {
  // Without a guard the write would raise SIGPIPE and end this test program.
  installHost here;
  std::string big(8 << 20, 'y'), out;
  Error err = here.output(Context::Background(), "exit 0", &big, out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("sh stopped reading its input"), std::string::npos) << err.Text();
}

TEST(RemoteRun, ChildStartsWithDefaultSignals) {
  struct sigaction ign {
  }, oldInt{}, oldPipe{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &oldInt);
  ::sigaction(SIGPIPE, &ign, &oldPipe);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  installHost here;
  std::string out;
  Error err = here.output(Context::Background(), "grep -E '^(SigIgn|SigBlk)' /proc/self/status", nullptr, out);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ASSERT_FALSE(err) << err.Text();
  // Bit n-1 stands for signal n.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << out;
  EXPECT_EQ(blocked & (1ull << (SIGTERM - 1)), 0u) << out;
  EXPECT_EQ(ignored & ((1ull << (SIGINT - 1)) | (1ull << (SIGPIPE - 1))), 0u) << out;
}

TEST(RemoteRun, CancelKillsAndReaps) {
  installHost here;
  ContextPtr ctx = Context::Background()->WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  std::string out;
  Error err = here.output(ctx, "echo started; exec sleep 30", nullptr, out);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrCancelled)) << err.Text();
  EXPECT_EQ(out, "started\n");
  // Nothing is left to reap: the child was waited for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);

  // The interactive form ends the same way.
  ContextPtr ctx2 = Context::Background()->WithCancel();
  std::thread c2([ctx2] {
    std::this_thread::sleep_for(200ms);
    ctx2->Cancel();
  });
  err = here.command(ctx2, "exec sleep 30", false).Run();
  c2.join();
  EXPECT_TRUE(err.Is(ErrCancelled)) << err.Text();
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(InstallScripts, InstallerArgs) {
  InstallOptions all;
  all.admin = "o'brien";
  all.hostname = "vorn.example.org";
  all.nodeNic = "none";
  all.registryUser = "reg";
  all.dnsName = "my.vorn.example";
  all.dnsAddress = "203.0.113.7";
  all.listen = "0.0.0.0";
  all.port = "8001";
  all.link = all.noLink = all.noRegistry = all.noDnsName = all.noApache = all.nginx = true;
  InstallOptions check;
  check.check = true;
  check.admin = "root";
  struct Case {
    const char* what;
    InstallOptions o;
    std::string creds;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing", InstallOptions{}, "/tmp/c.json", {"--credentials", "/tmp/c.json"}},
      {"check: no credentials", check, "/tmp/c.json", {"--check", "--admin", "root"}},
      {"everything", all, "/tmp/c.json", {"--admin",         "o'brien",       "--hostname",    "vorn.example.org",
                                          "--node-nic",      "none",          "--credentials", "/tmp/c.json",
                                          "--registry-user", "reg",           "--dns-name",    "my.vorn.example",
                                          "--dns-address",   "203.0.113.7",   "--listen",      "0.0.0.0",
                                          "--port",          "8001",          "--link",        "--no-link",
                                          "--no-registry",   "--no-dns-name", "--no-apache",   "--nginx"}},
  };
  for (const auto& c : cases) EXPECT_EQ(installerArgs(c.o, c.creds), c.want) << c.what;
}

TEST(InstallScripts, UploadDir) {
  struct Case {
    std::string answer, want;
  } cases[] = {
      {"/tmp/vorn-release.AbC123\n", "/tmp/vorn-release.AbC123"},
      {"  /tmp/vorn-release.AbC123  \r\n", "/tmp/vorn-release.AbC123"},
      {"", ""},
      {"/tmp/vorn-release.AbC123/../../etc\n", ""},
      {"/tmp/vorn-release.AbC123\n/home\n", ""},
      {"/tmp/vorn-release.AbC12\n", ""},
      {"/tmp/vorn-release.AbC 12\n", ""},
      {"/tmp/vorn-release.$(id)\n", ""},
      {"/tmp/other.AbC123\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(uploadDir(c.answer), c.want) << c.answer;
}

TEST(InstallScripts, UninstallScript) {
  UninstallOptions o;
  o.dir = "/srv/vorn/";
  o.keepData = true;
  std::string s = uninstallScript(o, true);
  EXPECT_EQ(s,
            "[ -x '/srv/vorn/support/vorn-install' ] || { echo \"Vorn is not installed in \"'/srv/vorn/'\" there "
            "(--dir).\" >&2; exit 1; }\n"
            "$( [ \"$(id -u)\" -eq 0 ] || echo sudo ) '/srv/vorn/support/vorn-install' '--uninstall' '--keep-data' "
            "'--yes'");
}

}  // namespace

namespace {

bool gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

TEST(ProcessGroup, CancelEndsWhatTheChildStarted) {
  // A shell that started a program of its own, as sh -c starts an installer:
  // ending the shell alone would leave the program running.
  const fs::path pidFile = fs::temp_directory_path() / ("vorn-group-" + std::to_string(::getpid()));
  installHost here;
  ContextPtr ctx = Context::Background()->WithCancel();
  std::thread canceller([ctx, pidFile] {
    for (int i = 0; i < 200 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  std::string out;
  Error err = here.output(ctx, "sleep 30 & echo $! > " + shq(pidFile.string()) + "; wait", nullptr, out);
  canceller.join();
  EXPECT_TRUE(err.Is(ErrCancelled)) << err.Text();
  std::ifstream in(pidFile);
  pid_t started = 0;
  ASSERT_TRUE(in >> started);
  fs::remove(pidFile);
  EXPECT_TRUE(gone(started)) << "the child's own child " << started << " still runs";
}

TEST(ProcessGroup, ALimitEndsARunThatTakesTooLong) {
  platform::ProcessSpec spec;
  spec.program = "sleep";
  spec.args = {"30"};
  spec.limit = 200ms;
  auto start = std::chrono::steady_clock::now();
  Error err = platform::RunProcess(Context::Background(), spec);
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded)) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ProcessEnvironment, SecretsStayWithThisProgram) {
  struct Var {
    const char* name;
    bool secret;
  } vars[] = {
      {"VORN_PASSWORD", true},
      {"VORN_TOTP", true},
      {"VORN_REGISTRY_PASSWORD", true},
      {"VORN_NEW_PASSWORD", true},
      {"VORN_BACKUP_PASSPHRASE", true},
      {"VORN_TOKEN", true},
      {"VORN_URL", false},
      {"VORN_CONFIG_DIR", false},
      {"PASSWORD_HINT", false},
  };
  for (const auto& v : vars) {
    EXPECT_EQ(platform::SecretVariable(v.name), v.secret) << v.name;
    ::setenv(v.name, "s3cret-value", 1);
  }
  installHost here;
  std::string out;
  Error err = here.output(Context::Background(), "env", nullptr, out);
  for (const auto& v : vars) ::unsetenv(v.name);
  ASSERT_FALSE(err) << err.Text();
  for (const auto& v : vars) {
    const bool passed = out.find(std::string("\n") + v.name + "=") != std::string::npos || out.starts_with(v.name);
    EXPECT_EQ(passed, !v.secret) << v.name;
  }
}

// The installer's scripts, run here with a stand-in installer: what is left
// of the credentials file and the upload directory on each way out.
TEST(InstallScripts, CleanupOnEveryWayOut) {
  struct Case {
    const char* name;
    const char* installer;  // body of the stand-in; $c is the credentials file
    bool credsKept;
  } cases[] = {
      {"success", "echo pw > \"$c\"; exit 0", true},
      {"failure", "echo pw > \"$c\"; exit 1", false},
      // vorn gave up (its marker went) before the installer wrote the file.
      {"written-after-vorn-gave-up", "rm -f \"$c.run\"; echo pw > \"$c\"; exit 0", false},
      {"ended-by-a-signal", "echo pw > \"$c\"; kill -TERM $PPID; sleep 0.2; exit 0", false},
  };
  for (const auto& k : cases) {
    char tmpl[] = "/tmp/vorn-release.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    fs::create_directories(dir / "vorn" / "support");
    std::ofstream(dir / "vorn" / "support" / "vorn-install") << "c=\"$2\"\n" << k.installer << "\n";
    const std::string creds = dir.string() + ".creds.json";
    installHost here;
    std::string out;
    (void)here.output(Context::Background(), uploadInstallScript(dir.string(), shjoin({"--credentials", creds}), creds),
                      nullptr, out);
    EXPECT_FALSE(fs::exists(dir)) << k.name;
    EXPECT_EQ(fs::exists(creds), k.credsKept) << k.name;
    EXPECT_FALSE(fs::exists(creds + ".run")) << k.name;
    fs::remove_all(dir);
    fs::remove(creds);
  }
}
