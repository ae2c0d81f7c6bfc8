/*
 * Runs the simulator binary as a child process and talks to it over HTTP with curl. The
 * constructor does all the starting in order: temporary directory, passwords, arguments, spawn,
 * then reading the address from the child's standard output. It stops at the first step that fails
 * and leaves the reason in failure_; baseURL_ is then still empty, so Running() is false. Requests
 * and control calls go through Call, which refuses to work unless the process is running. The
 * destructor checks each field before using it, so it also cleans up after a start that got only
 * part of the way.
 */
#include "sim_process.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vorn::testing {

namespace {

// Gives two digits per byte, so 12 bytes make a 24-character password. The bytes are read as
// unsigned: 0xAF gives index 10 and then 15, "af", where a negative char would index before the
// table.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  std::ifstream in("/dev/urandom", std::ios::binary);
  in.read(raw.data(), static_cast<std::streamsize>(bytes));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A file that cannot be opened reads as an empty string, which is what the wait for the
// certificate relies on.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string tail(const std::string& s, size_t n) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// Curl's write callback, with `ud` pointing at the answer's body. It may run several times per
// answer, so it appends, and it must return the full byte count because curl takes any other
// number as a failed write and ends the transfer.
size_t collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

}  // namespace

std::string SimProcess::Binary() {
  // A non-empty VORN_SIM decides alone: if it names nothing executable the result is empty, with
  // no fallback to the built binary. An empty value counts as unset.
  if (const char* env = std::getenv("VORN_SIM"); env && *env) {
    return ::access(env, X_OK) == 0 ? env : "";
  }
#ifdef VORN_SIM_PATH
  if (::access(VORN_SIM_PATH, X_OK) == 0) return VORN_SIM_PATH;
#endif
  return "";
}

SimProcess::SimProcess(SimOptions opts) {
  std::string bin = Binary();
  if (bin.empty()) {
    failure_ = "no vorn-sim binary";
    return;
  }
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/vorn-sim-test-XXXXXX";
  if (!mkdtemp(tmpl)) {
    failure_ = "cannot make a temporary directory";
    return;
  }
  dir_ = tmpl;
  logPath_ = dir_ + "/stderr.log";
  adminPassword_ = randomHex(12);
  userPassword_ = randomHex(12);

  // Port 0 lets the system pick a free port, so several sims can run side by side. The real number
  // is read back from the child's first line.
  std::vector<std::string> args = {bin, "--listen", "127.0.0.1:0"};
  if (opts.tls) {
    certPath_ = dir_ + "/cert.pem";
    args.insert(args.end(), {"--tls", "--cert-out", certPath_});
  }
  if (opts.control) args.push_back("--control");
  if (opts.demo) args.push_back("--demo");
  if (!opts.fixture.empty()) args.insert(args.end(), {"--fixture", opts.fixture});
  // Zero is a real setting and is passed on; only a negative value leaves the sim's default in
  // place.
  if (opts.transitionMs >= 0) args.insert(args.end(), {"--transition-ms", std::to_string(opts.transitionMs)});
  args.insert(args.end(), opts.args.begin(), opts.args.end());

  // Passwords go through the environment, not the command line.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // Inherited values are left out so that the child does not find two entries for one name. The
    // lengths 24 and 23 include the "=", so a longer variable name that begins the same way is
    // kept.
    if (std::strncmp(*e, "VORN_SIM_ADMIN_PASSWORD=", 24) == 0 || std::strncmp(*e, "VORN_SIM_USER_PASSWORD=", 23) == 0) {
      continue;
    }
    env.emplace_back(*e);
  }
  env.push_back("VORN_SIM_ADMIN_PASSWORD=" + adminPassword_);
  env.push_back("VORN_SIM_USER_PASSWORD=" + userPassword_);

  // These pointers lead into the strings of `args` and `env`, which must not change until the
  // spawn is done. Both arrays have to end in a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the two pipe ends out of the child. The copy that dup2 puts on its
  // standard output does not carry the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = "cannot make a pipe";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  // Standard error goes to a file and not to a pipe, so a talkative child cannot block on it, and
  // its end can be quoted in failure_.
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // posix_spawn returns the error number itself, so `rc` and not errno goes to strerror.
  if (rc != 0) {
    ::close(fds[0]);
    failure_ = std::string("cannot start vorn-sim: ") + std::strerror(rc);
    return;
  }
  // From here on the destructor stops the child and closes the pipe, also when the address never
  // arrives.
  pid_ = pid;
  stdoutFd_ = fds[0];

  // The first line on its standard output says where it listens.
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{stdoutFd_, POLLIN, 0};
    // A timeout and an interrupted call both go back to the top, where the fixed deadline of 20
    // seconds ends the loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
    // Zero means end of file. It can arrive when the child exits because the parent closed its own
    // write end after the spawn.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  const std::string prefix = "listening on ";
  size_t nl = line.find('\n');
  // Searching backwards from position 0 can match only at the start, so this asks whether the line
  // begins with the prefix.
  if (nl == std::string::npos || line.rfind(prefix, 0) != 0) {
    failure_ =
        "vorn-sim did not say where it listens (stdout: \"" + line + "\"); stderr: " + tail(readFile(logPath_), 2000);
    return;
  }
  baseURL_ = line.substr(prefix.size(), nl - prefix.size());
  if (!baseURL_.empty() && baseURL_.back() == '\r') baseURL_.pop_back();
  port_ = std::atoi(baseURL_.substr(baseURL_.rfind(':') + 1).c_str());
  if (opts.tls) {
    // The certificate file is written before the sim listens; wait briefly
    // in case it is not.
    for (int i = 0; i < 100 && CertPEM().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    // 250 tries of 20 ms give the process about five seconds to end by itself. WNOHANG makes
    // waitpid return at once while it still runs, and collects it once it has gone.
    for (int i = 0; i < 250 && !gone; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        gone = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  if (!dir_.empty()) {
    // With an error code remove_all reports failure without throwing, as a destructor must not let
    // an exception out.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string SimProcess::CertPEM() const {
  return certPath_.empty() ? "" : readFile(certPath_);
}

nlohmann::json SimProcess::Answer::Json() const {
  // With exceptions turned off a bad body parses to a discarded value, which becomes null so that
  // callers can simply test the type.
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

SimProcess::Answer SimProcess::Call(const std::string& method, const std::string& path, const std::string& body) const {
  Answer a;
  if (!Running()) {
    a.error = "vorn-sim is not running";
    return a;
  }
  CURL* e = curl_easy_init();
  std::string url = baseURL_ + path;
  curl_slist* hs = nullptr;
  hs = curl_slist_append(hs, "Content-Type: application/json");
  // A header name without a value removes that header, so curl does not hold back a larger body
  // waiting for "100 Continue".
  hs = curl_slist_append(hs, "Expect:");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Ignores any proxy named in the environment, which could not reach this machine's loopback
  // address.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CUSTOMREQUEST changes only the method word. POST and PUT therefore get a body even when it is
  // empty, so that a length of 0 is sent, while a GET or DELETE without a body carries none.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // Curl keeps only the pointer, so `body` has to live until the transfer is over.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &a.body);
  CURLcode rc = curl_easy_perform(e);
  // Any HTTP answer counts as success here, a 500 as well; `error` is filled only when no complete
  // answer arrived, and status then stays 0.
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    a.status = static_cast<int>(status);
  } else {
    a.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(hs);
  curl_easy_cleanup(e);
  return a;
}

bool SimProcess::control(const std::string& method, const std::string& path, const std::string& body) const {
  Answer a = Call(method, path, body);
  if (a.status >= 200 && a.status < 300) return true;
  std::cerr << "vorn-sim control " << method << " " << path
            << " failed: " << (a.error.empty() ? std::to_string(a.status) + " " + a.body : a.error) << "\n";
  return false;
}

bool SimProcess::Reset(const nlohmann::json& state) const {
  return control("POST", "/_sim/reset", state.is_null() ? "" : state.dump());
}
bool SimProcess::AddFault(const nlohmann::json& fault) const {
  return control("POST", "/_sim/faults", fault.dump());
}
bool SimProcess::ClearFaults() const {
  return control("DELETE", "/_sim/faults", "");
}
bool SimProcess::ClearRequests() const {
  return control("DELETE", "/_sim/requests", "");
}
bool SimProcess::Expire() const {
  return control("POST", "/_sim/expire", "");
}
bool SimProcess::SetTransitionMs(int ms) const {
  return control("POST", "/_sim/config", nlohmann::json{{"transition_ms", ms}}.dump());
}

nlohmann::json SimProcess::Requests() const {
  Answer a = Call("GET", "/_sim/requests");
  // A failed call gives an empty array, which looks the same as an empty log; the message on
  // standard error tells them apart.
  if (a.status != 200) {
    std::cerr << "vorn-sim request log: " << (a.error.empty() ? std::to_string(a.status) : a.error) << "\n";
    return nlohmann::json::array();
  }
  return a.Json();
}

std::string SimProcess::Session(const std::string& username, long long expiresIn) const {
  Answer a = Call("POST", "/_sim/session", nlohmann::json{{"username", username}, {"expires_in", expiresIn}}.dump());
  auto j = a.Json();
  if (a.status != 200 || !j.is_object() || !j.contains("token") || !j["token"].is_string()) {
    std::cerr << "vorn-sim session: " << a.status << " " << a.body << a.error << "\n";
    return "";
  }
  return j["token"].get<std::string>();
}

}  // namespace vorn::testing
