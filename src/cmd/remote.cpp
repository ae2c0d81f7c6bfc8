#include "cmd/remote.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/text.hpp"
#include "ui/console.hpp"

namespace vorn::cmd {

std::string shq(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shjoin(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += shq(w);
  }
  return out;
}

std::string installHost::String() const {
  return host.empty() ? "this machine" : host;
}

std::vector<std::string> installHost::sshArgs(const std::string& script, bool terminal) const {
  std::vector<std::string> args = {"-o", "LogLevel=ERROR"};
  if (!control.empty()) {
    args.insert(args.end(), {"-o", "ControlMaster=auto", "-o", "ControlPath=" + control, "-o", "ControlPersist=120"});
  }
  args.push_back(terminal ? "-t" : "-T");
  // Nothing after "--" is read as an option, whatever the host text holds.
  args.insert(args.end(), {"--", host, script});
  return args;
}

platform::ProcessSpec installHost::spec(const std::string& script, bool terminal) const {
  platform::ProcessSpec s;
  if (host.empty()) {
    s.program = "sh";
    s.args = {"-c", script};
  } else {
    s.program = "ssh";
    s.args = sshArgs(script, terminal);
  }
  return s;
}

RemoteProcess installHost::command(const ContextPtr& ctx, const std::string& script, bool interactive) const {
  RemoteProcess p{ctx, spec(script, interactive && stdinIsTTY())};
  p.spec.inheritStdin = interactive;
  return p;
}

Error installHost::output(const ContextPtr& ctx, const std::string& script, const std::string* input, std::string& out,
                          const std::function<void(size_t n)>& taken) const {
  platform::ProcessSpec s = spec(script, false);
  s.captureStdout = true;
  if (input) {
    s.hasInput = true;
    s.input = *input;
    s.inputTaken = taken;
  }
  return platform::RunProcess(ctx, s, &out);
}

std::string installHost::sshAddress(const ContextPtr& ctx) const {
  if (host.empty()) return "";
  platform::ProcessSpec s;
  s.program = "ssh";
  // -T: asked for no command, ssh -G would otherwise say it allocates no
  // terminal when standard input is not one.
  s.args = {"-T", "-G", "--", host};
  s.captureStdout = true;
  std::string text;
  if (platform::RunProcess(ctx, s, &text)) return "";
  for (std::string_view line : Lines(text)) {
    auto f = Fields(line);
    if (f.size() == 2 && f[0] == "hostname") {
      std::string name(f[1]);
      return name.find(':') != std::string::npos ? "https://[" + name + "]/" : "https://" + name + "/";
    }
  }
  return "";
}

Error installHost::shareConnection() {
  char tmpl[] = "/tmp/vorn-ssh.XXXXXX";
  if (!::mkdtemp(tmpl)) return Error::Format("making a directory for the ssh connection: {}", std::strerror(errno));
  ownDir_ = tmpl;
  control = ownDir_ + "/control";
  return {};
}

void installHost::close() {
  if (control.empty()) return;
  platform::ProcessSpec s;
  s.program = "ssh";
  s.args = {"-o", "ControlPath=" + control, "-O", "exit", "--", host};
  s.captureStdout = true;
  std::string ignored;
  (void)platform::RunProcess(Context::Background(), s, &ignored);
  // Only a directory made here is removed: a socket the caller placed
  // elsewhere may sit beside files that are not ours.
  if (!ownDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(ownDir_, ec);
    ownDir_.clear();
  }
  control.clear();
}

}  // namespace vorn::cmd
