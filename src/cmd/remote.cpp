#include "cmd/remote.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/text.hpp"
#include "core/trace.hpp"
#include "ui/console.hpp"

namespace vorn::cmd {

namespace {

// Runs one script on the server, traced like a request: what ran where,
// how it ended, how long it took and what went each way. The script is the
// last argument of ssh and sh alike.
Error runTraced(const ContextPtr& ctx, platform::ProcessSpec spec, std::string* out, const std::string& where) {
  if (!trace::On()) return platform::RunProcess(ctx, spec, out);
  trace::Exchange x;
  x.method = spec.program;
  x.target = where;
  x.sizesKnown = spec.captureStdout;
  if (trace::Detailed() && !spec.args.empty()) {
    std::string shown = "(script)\n" + trace::ShowBody(spec.args.back(), spec.args.back().size(), "text/plain");
    if (spec.hasInput)
      shown += "\n" + trace::ShowBody(spec.input.substr(0, trace::kBodyShown + 1), spec.input.size(), "");
    trace::WriteBlock("> ", shown);
  }
  auto taken = spec.inputTaken;
  spec.inputTaken = [&x, taken](size_t n) {
    x.sent += n;
    if (taken) taken(n);
  };
  spec.outputSeen = [&x](size_t n) {
    if (!x.firstByte) x.firstByte = trace::Exchange::Clock::now();
    x.received += n;
  };
  Error err = platform::RunProcess(ctx, spec, out);
  x.outcome = err ? err.Text() : "exit 0";
  if (trace::Detailed() && out) {
    std::string body = trace::ShowBody(std::string_view(*out).substr(0, trace::kBodyShown + 1), out->size(), "");
    if (!body.empty()) trace::WriteBlock("< ", body);
  }
  trace::Write(x.Line());
  return err;
}

}  // namespace

Error RemoteProcess::Run() const {
  return runTraced(ctx, spec, nullptr, where);
}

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
  RemoteProcess p{ctx, spec(script, interactive && stdinIsTTY()), String()};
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
  return runTraced(ctx, s, &out, String());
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
