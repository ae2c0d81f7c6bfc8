/*
 * Checks a web address and starts xdg-open on it through two forks. The middle child exits at once
 * and is reaped here, while the grandchild becomes the opener. A close-on-exec pipe carries the
 * outcome back: a successful exec closes it silently, a failed one sends its errno first. The
 * caller thus waits until the opener has started, not until it ends.
 */
#include "platform/browser.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/text.hpp"
#include "platform/process.hpp"

namespace vorn::platform {

bool IsWebAddress(std::string_view address) {
  std::string lower = ToLower(address.substr(0, 8));
  return StartsWith(lower, "http://") || StartsWith(lower, "https://");
}

namespace {

// The opener's full path, found along PATH.
std::string findOpener(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // An empty element stands for the current directory, and "<=" lets a trailing colon count as
  // one: "/a:" tries "/a/" and then "./".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string full = end > start ? dirs.substr(start, end - start) : std::string(".");
    full.push_back('/');
    full.append(name);
    if (access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return "";
}

}  // namespace

Error OpenBrowser(const std::string& address) {
  if (!IsWebAddress(address)) return Error::New("only http and https addresses are opened");
  // The length is given because the set begins with a NUL, which would otherwise end it.
  if (address.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return Error::New("the address holds control characters");
  }
  std::string opener = findOpener("xdg-open");
  if (opener.empty()) return Error::New("xdg-open is not installed");
  // Everything the children need is made before forking.
  std::vector<char*> argv{opener.data(), const_cast<char*>(address.c_str()), nullptr};
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  // The pointers lead into the strings of env, which must stay unchanged until the exec.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Error::Format("cannot start xdg-open: {}", std::strerror(errno));
  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(report[0]);
    close(report[1]);
    return Error::Format("cannot start xdg-open: {}", std::strerror(e));
  }
  if (child == 0) {
    // The middle child starts the opener and leaves at once, so that the
    // opener is nobody's child to wait for.
    close(report[0]);
    // A session of its own keeps the terminal's Ctrl-C and hangup from the opener.
    setsid();
    pid_t opener_pid = fork();
    if (opener_pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        // A descriptor of 0 or 1 is itself the standard one and has to stay open.
        if (devnull > 1) close(devnull);
      }
      execve(argv[0], argv.data(), envp.data());
      int e = errno;
      ssize_t ignored = write(report[1], &e, sizeof e);
      (void)ignored;
      // Ends without the exit handlers and stdio flushing that belong to the parent.
      _exit(127);
    }
    _exit(opener_pid < 0 ? 1 : 0);
  }
  // While this end is open, the read below could not see the end of the pipe.
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int execErr = 0;
  ssize_t n;
  while ((n = read(report[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error::New("cannot start xdg-open");
  if (n > 0) return Error::Format("cannot start xdg-open: {}", std::strerror(execErr));
  return {};
}

}  // namespace vorn::platform
