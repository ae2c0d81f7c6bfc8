#include "config/config.hpp"

#include <algorithm>
#include <climits>
#include <ctime>
#include <optional>

#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace vorn::config {

using ojson = nlohmann::ordered_json;

namespace {

const char* const kFileName = "config.json";

// The members of a context this vorn reads, in the order they are written.
const char* const kConfigKeys[] = {"url", "token", "token_expires", "username", "account", "certificate"};
const char* const kFileKeys[] = {"current_context", "contexts"};

template <size_t N>
bool known(const std::string& key, const char* const (&keys)[N]) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// Decodes one context; false when a member has the wrong kind.
bool decodeConfig(const ojson& j, Config& c) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  bool ok = true;
  for (const auto& [key, value] : j.items()) {
    if (!known(key, kConfigKeys)) c.extra[key] = value;
  }
  auto text = [&](const char* key, std::string& into) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (it->is_string()) {
      into = it->get<std::string>();
    } else {
      ok = false;
    }
  };
  text("url", c.URL);
  text("token", c.Token);
  text("username", c.Username);
  text("account", c.Account);
  text("certificate", c.Certificate);
  if (auto it = j.find("token_expires"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<unsigned long long>() > LLONG_MAX)) {
      c.TokenExpires = it->get<long long>();
    } else {
      ok = false;
    }
  }
  return ok;
}

// Decodes the file's text into f; false when it does not decode cleanly.
bool decodeFile(const std::string& text, File& f) {
  Result<ojson> parsed = ParseOrderedJSON(text, "the contexts file");
  if (!parsed.Ok()) return false;
  const ojson& j = *parsed;
  if (!(j.is_object() || j.is_null())) return false;
  if (j.is_null()) return true;
  bool ok = true;
  for (const auto& [key, value] : j.items()) {
    if (!known(key, kFileKeys)) f.extra[key] = value;
  }
  if (auto it = j.find("current_context"); it != j.end() && !it->is_null()) {
    if (it->is_string()) {
      f.CurrentContext = it->get<std::string>();
    } else {
      ok = false;
    }
  }
  if (auto it = j.find("contexts"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    for (auto& [name, value] : it->items()) {
      Config c;
      if (!decodeConfig(value, c)) ok = false;
      f.Contexts[name] = std::move(c);
    }
  }
  return ok;
}

Result<std::string> encodeFile(const File& f) {
  ojson j = ojson::object();
  j["current_context"] = f.CurrentContext;
  ojson contexts = ojson::object();
  // std::map keeps the names in byte order.
  for (const auto& [name, c] : f.Contexts) {
    ojson o = ojson::object();
    o["url"] = c.URL;
    if (!c.Token.empty()) o["token"] = c.Token;
    if (c.TokenExpires != 0) o["token_expires"] = c.TokenExpires;
    if (!c.Username.empty()) o["username"] = c.Username;
    if (!c.Account.empty()) o["account"] = c.Account;
    if (!c.Certificate.empty()) o["certificate"] = c.Certificate;
    for (const auto& [key, value] : c.extra.items()) {
      if (!known(key, kConfigKeys)) o[key] = value;
    }
    contexts[name] = std::move(o);
  }
  j["contexts"] = std::move(contexts);
  for (const auto& [key, value] : f.extra.items()) {
    if (!known(key, kFileKeys)) j[key] = value;
  }
  try {
    return j.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return Error::New("the settings hold text that is not UTF-8 (a context name, address or user name) - not saved");
  }
}

void settle(File& f) {
  if (f.Contexts.empty()) f.Contexts["default"] = Config{};
  if (!f.Contexts.count(f.CurrentContext)) f.CurrentContext = f.Names().front();
  for (auto& [name, c] : f.Contexts) {
    c.name = name;
    c.origURL = c.URL;
  }
}

// The file's text; nothing when there is no file. A file that is there but
// cannot be read whole (not a regular file, too large, unreadable) is an
// error, and counts as damaged.
Result<std::optional<std::string>> readText(const std::string& path) {
  auto text = platform::ReadRegularFile(path, kMaxFileSize);
  if (text.Ok()) return std::optional<std::string>(text.Take());
  if (text.Err().Is(platform::ErrNotFound)) return std::optional<std::string>();
  return text.Err();
}

File loadFrom(const std::string& path) {
  File f;
  if (!path.empty()) {
    auto text = readText(path);
    if (!text.Ok() || (*text && !decodeFile(**text, f))) f.damaged = true;
  }
  settle(f);
  return f;
}

Error damagedError(const std::string& path) {
  return Error::Format("{} does not hold valid settings - fix or move it; it was left as it is", path);
}

// Takes the lock that saves hold, waiting for another process's save while
// `ctx` lasts and at most kLockWait.
Result<std::shared_ptr<platform::FileLock>> lockFile(const std::string& path, const ContextPtr& ctx) {
  auto held = platform::LockFile(path + ".lock", ctx, kLockWait);
  if (held.Ok()) return held;
  if (held.Err().Is(platform::ErrLockBusy)) {
    return Error::Wrap(fmt::format("another vorn is saving {} - try again", path), held.Err());
  }
  if (held.Err().Is(ErrCancelled) || held.Err().Is(ErrDeadlineExceeded)) {
    return Error::Wrap(fmt::format("stopped waiting to save {}", path), held.Err());
  }
  return held.Err();
}

// Writes the file's new text while holding the lock. The text goes to a
// temporary file of this writer, is flushed to disk and renamed over the file.
Error writeLocked(const std::string& path, const File& f) {
  // A file on disk that does not decode is never overwritten.
  auto text = readText(path);
  if (!text.Ok()) return damagedError(path);
  if (*text) {
    File probe;
    if (!decodeFile(**text, probe)) return damagedError(path);
  }
  VORN_ASSIGN(std::string encoded, encodeFile(f));
  // Left by saves that were killed; a minute is far longer than any save.
  platform::RemoveStaleTemps(path, std::chrono::minutes(1));
  return platform::WriteFileAtomic(path, encoded, 0600);
}

}  // namespace

std::string Dir() {
  if (const char* d = std::getenv("VORN_CONFIG_DIR"); d && *d) return d;
  std::string base = platform::UserConfigDir();
  if (base.empty()) return "";
  return base + "/vorn";
}

Result<std::string> Path() {
  std::string dir = Dir();
  if (dir.empty()) return Error::New("cannot find a config directory - set VORN_CONFIG_DIR");
  return dir + "/" + kFileName;
}

File LoadFile() {
  auto p = Path();
  return loadFrom(p.Ok() ? *p : std::string());
}

std::vector<std::string> File::Names() const {
  std::vector<std::string> names;
  names.reserve(Contexts.size());
  for (const auto& kv : Contexts) names.push_back(kv.first);
  return names;  // std::map: byte order
}

Error File::Save(const ContextPtr& ctx) const {
  VORN_ASSIGN(std::string path, Path());
  VORN_TRY(platform::MakeDirs(Dir(), 0700));
  if (damaged) return damagedError(path);
  VORN_ASSIGN(auto held, lockFile(path, ctx));
  return writeLocked(path, *this);
}

Result<Config> Load(const std::string& name) {
  File f = LoadFile();
  std::string want = name.empty() ? f.CurrentContext : name;
  auto it = f.Contexts.find(want);
  if (it == f.Contexts.end()) {
    std::string have;
    for (const auto& n : f.Names()) have += (have.empty() ? "" : ", ") + n;
    return Error::Format("no context named {} (have: {}) - see 'vorn context add'", Quote(want), have);
  }
  return it->second;
}

bool Config::SessionValid() const {
  if (Token.empty()) return false;
  if (TokenExpires == 0) return true;
  return static_cast<long long>(std::time(nullptr)) < TokenExpires;
}

Error Update(const std::function<Error(File&)>& change, const ContextPtr& ctx) {
  VORN_ASSIGN(std::string path, Path());
  VORN_TRY(platform::MakeDirs(Dir(), 0700));
  // Re-read, change and write under one lock, so that saves by other
  // processes at the same moment are neither lost nor mixed.
  VORN_ASSIGN(auto held, lockFile(path, ctx));
  File f = loadFrom(path);
  if (f.damaged) return damagedError(path);
  VORN_TRY(change(f));
  return writeLocked(path, f);
}

Error Config::Save(const ContextPtr& ctx) const {
  Config copy = *this;
  if (copy.name.empty()) copy.name = "default";
  if (!copy.persist) copy.URL = copy.origURL;
  return Update(
      [&](File& f) {
        f.Contexts[copy.name] = copy;
        if (f.Contexts.size() == 1) f.CurrentContext = copy.name;
        return Error{};
      },
      ctx);
}

std::string NormalizeURL(std::string_view url) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!url.empty() && isSpace(url.front())) url.remove_prefix(1);
  while (!url.empty() && isSpace(url.back())) url.remove_suffix(1);
  if (url.empty()) return "";
  std::string s(url);
  if (s.find("://") == std::string::npos) s = "https://" + s;
  auto trimSlashes = [&] {
    while (!s.empty() && s.back() == '/') s.pop_back();
  };
  trimSlashes();
  if (s.size() >= 7 && s.compare(s.size() - 7, 7, "/api/v1") == 0) s.resize(s.size() - 7);
  trimSlashes();
  return s;
}

}  // namespace vorn::config
