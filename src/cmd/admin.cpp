// The pieces the administration commands share.
#include "cmd/admin.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "cmd/trust.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "resource/naming.hpp"
#include "ui/console.hpp"
#include "ui/prompt.hpp"
#include "ui/settings.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

using api::Str;

// Holds the table of engine settings and the helpers for numbers, registry state, privilege
// letters and secrets that several commands build on. Number helpers refuse or neutralise text
// that is not wholly a number. registryState() carries its error beside the record, and
// usersGuard() consults it through a function so that the request is made only when needed. The
// secret helpers take an environment variable first and prompt only when it is empty.
const std::vector<engineSetting>& engineSettings() {
  static const std::vector<engineSetting> table = {
      {"name", "what the engine is called - here and at the registry", ""},
      {"downloadmasters", "1 to fetch the master images its stacks need by itself, 0 not to", "DOWNLOAD_MASTERS"},
      {"downloadallmasters", "1 to fetch every master image the registry has, 0 not to", "DOWNLOAD_ALL_MASTERS"},
      {"disablesnat", "1 to leave VMs' outgoing traffic unmasqueraded, 0 to masquerade it", "DISABLE_SNAT"},
      {"enforceiolimits", "1 to hold VMs to the disk limits below, 0 not to", "ENFORCE_IO_LIMITS"},
      {"externaliprangestart", "the first public address it hands out", "EXTERNAL_IP_RANGE_START"},
      {"externaliprangeend", "the last public address it hands out", "EXTERNAL_IP_RANGE_END"},
      {"proxyiprangestart", "the first address it proxies for", "PROXY_IP_RANGE_START"},
      {"proxyiprangeend", "the last address it proxies for", "PROXY_IP_RANGE_END"},
      {"proxygw", "the gateway for proxied addresses", "PROXY_GW"},
      {"vmreadlimit", "how fast a VM may read from disk, in MB a second (0 for no limit)", "VM_READ_LIMIT"},
      {"vmwritelimit", "how fast a VM may write to disk, in MB a second (0 for no limit)", "VM_WRITE_LIMIT"},
      {"vmiopsreadlimit", "how many reads a second a VM may make (0 for no limit)", "VM_IOPS_READ_LIMIT"},
      {"vmiopswritelimit", "how many writes a second a VM may make (0 for no limit)", "VM_IOPS_WRITE_LIMIT"},
  };
  return table;
}

std::string perSecond(std::string_view bytes) {
  const std::string text = Trim(bytes);
  if (text.empty()) return "no limit";
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must be a positive, finite number; zero, a negative value or trailing
  // characters all read as no limit. 52428800 is divided by 1048576 and gives 50 MB/s.
  if (end != text.c_str() + text.size() || !std::isfinite(v) || !(v > 0)) return "no limit";
  return fmt::format("{:.0f} MB/s", v / 1048576.0);
}

std::optional<long long> scaled(std::string_view text, long long unit) {
  long long v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  // Trailing characters and leading spaces are refused, since from_chars skips no blanks and must
  // stop exactly at the end.
  if (text.empty() || ec != std::errc() || ptr != last || v < 0) return std::nullopt;
  // Tests by division before multiplying, because signed overflow is undefined. With a unit of
  // 1048576 the largest number accepted is 8796093022207.
  if (unit > 0 && v > std::numeric_limits<long long>::max() / unit) return std::nullopt;
  return v * unit;
}

// On failure the state stays an empty object, so a caller must look at err to tell that from a
// real answer.
registryAnswer registryState(const ContextPtr& ctx, api::Client& c) {
  registryAnswer out;
  Result<std::string> body = c.Get(ctx, "/registry");
  if (!body.Ok()) {
    out.err = body.Err();
    return out;
  }
  Record rec = ParseOrDiscard(*body);
  if (rec.is_discarded() || !rec.is_object()) {
    out.err = Error::New("the engine's answer about the registry does not read");
    return out;
  }
  out.state = std::move(rec);
  return out;
}

bool registryLinked(const Record& state) {
  return yesNo(Str(state, "linked")) == "yes";
}

Result<Record> engineRecord(const ContextPtr& ctx, api::Client& c) {
  VORN_ASSIGN(Record self, me(ctx, c));
  auto it = self.find("engine");
  // The engine part is absent from some accounts' own record, and that is reported as a matter of
  // rights, not as a broken answer.
  if (it == self.end() || !it->is_object()) {
    return Error::New("the engine did not describe itself - this is for administrators");
  }
  return *it;
}

namespace {

// True when an object in `v`, at any depth, has "totp_required" true.
bool flagsTotp(const api::json& v, int depth) {
  // Bounds the recursion, so a deeply nested answer cannot exhaust the stack.
  if (depth > 64) return false;
  if (v.is_object()) {
    auto it = v.find("totp_required");
    // Only a JSON true counts; the text "true" or the number 1 does not.
    if (it != v.end() && it->is_boolean() && it->get<bool>()) return true;
  }
  if (!v.is_object() && !v.is_array()) return false;
  for (const auto& e : v) {
    if (flagsTotp(e, depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool totpRequired(const std::string& body) {
  // This also serves an answer that does not parse. A valid answer with a space after the colon
  // misses here and is found by the walk below.
  if (body.find("\"totp_required\":true") != std::string::npos) return true;
  const api::json v = ParseOrDiscard(body);
  return !v.is_discarded() && flagsTotp(v, 0);
}

// Stops at the first letter refused. Empty text passes, which createUser relies on for an ordinary
// user, and capitals are refused.
Error checkPrivileges(std::string_view letters) {
  for (char ch : letters) {
    if (std::string_view("amnrpu").find(ch) == std::string_view::npos) {
      return Error::Format("{} is not a privilege - a, m, n, r or p", Quote(std::string(1, ch)));
    }
  }
  return {};
}

Error usersGuard(const Changes& changes, const std::function<registryAnswer()>& registry) {
  // Two dashes clear the field and are not letters, so they skip the check, which would refuse the
  // dash.
  if (auto it = changes.find("privileges"); it != changes.end() && it->second != "--") {
    VORN_TRY(checkPrivileges(it->second));
  }
  std::string quota;
  // One quota key is enough to need the registry, and the last one met is the one named in the
  // error.
  for (const auto& [key, value] : changes) {
    if (EndsWith(key, "quota")) quota = key;
  }
  if (quota.empty()) return {};
  registryAnswer reg = registry();
  // Only a state that was read and says linked refuses the change; an error from the registry does
  // not.
  if (!reg.err && registryLinked(reg.state)) {
    return Error::Format("{} is set at the registry for this engine's accounts - change it there", quota);
  }
  return {};
}

Result<std::string> newPassword() {
  // A variable set to empty text counts as not set and leads to the prompt.
  if (std::string v = envText("VORN_NEW_PASSWORD"); !v.empty()) return v;
  // Runs before the question, so that an error from it ends the command before a secret has been
  // typed.
  VORN_TRY(reachBeforeAsking(runningContext()));
  VORN_ASSIGN(std::string first, promptSecret("New password: "));
  if (first.empty()) return Error::New("a password is needed");
  // Typing is repeated only at a terminal, where a slip would go unseen; piped input is read once.
  if (stdinIsTTY()) {
    VORN_ASSIGN(std::string again, promptSecret("Once more: "));
    if (again != first) return Error::New("those two do not match");
  }
  return first;
}

Result<std::string> backupPassphrase(const std::string& question, bool twice) {
  if (std::string v = envText("VORN_BACKUP_PASSPHRASE"); !v.empty()) return v;
  VORN_TRY(reachBeforeAsking(runningContext()));
  VORN_ASSIGN(std::string first, promptSecret(question));
  // The caller asks for the repeat with twice. An empty passphrase is passed on as it is, unlike
  // in newPassword.
  if (twice && stdinIsTTY()) {
    VORN_ASSIGN(std::string again, promptSecret("Again: "));
    if (again != first) return Error::New("the two passphrases are not the same");
  }
  return first;
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  // getenv gives null for an unset name, and building a string from null is undefined.
  return v ? std::string(v) : std::string();
}

std::string messageOr(std::string_view answer, std::string_view fallback) {
  std::string m = message(answer);
  return m.empty() ? std::string(fallback) : m;
}

}  // namespace vorn::cmd
