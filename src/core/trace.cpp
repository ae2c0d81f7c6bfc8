/*
 * Writes debug lines and a waiting notice to standard error, and hides secrets in the headers,
 * URLs and bodies to be shown. Write and WriteBlock pass text through prefixed, which splits it
 * into lines and escapes them, and then through emit, which prints the block under one lock. They
 * do no masking, so text with secrets has to go through the Mask functions or ShowBody first.
 * MaskJSON and MaskForm share SecretName to decide which values go, while MaskHeader has its own
 * rules.
 */
#include "core/trace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/text.hpp"

namespace vorn::trace {

namespace {

// These three are atomic because they are read without gMu. gHushed counts the living Hush
// objects, so nested ones work, and it silences the whole process, not just the thread that made
// them.
std::atomic<int> gLevel{0};
std::atomic<int> gHushed{0};
std::atomic<bool> gNotices{false};

// Standard error is shared by the trace and the waiting notice: the notice
// is taken off the line before a trace is written, and put back after.
std::mutex gMu;
// gMu guards this count of open waits, and gNotice below.
int gWaiting = 0;
std::string gNotice;  // the notice on the screen, or empty

// Back to the first column, then the terminal sequence that erases to the end of the line.
constexpr std::string_view kClearLine = "\r\x1b[K";

// Takes no lock itself; its callers hold gMu so that their output isn't mixed.
void put(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// Ends with a line end unless empty. At a terminal a line ends with a
// carriage return too, so that it reads the same while the console is raw
// (a terminal session on a node).
std::string prefixed(std::string_view mark, std::string_view text) {
  // Without this a final line feed would make Lines return one more, empty line and print a bare
  // prefix for it.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::string_view end = gNotices.load() ? "\r\n" : "\n";
  std::string out;
  for (std::string_view line : Lines(text)) {
    // Must happen before Visible, which would show the carriage return of a CRLF line as \x0d.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "debug: ";
    out += mark;
    out += Visible(line);
    out += end;
  }
  return out;
}

// "GET /path HTTP/1.1": a request line, whatever its target holds.
bool requestLine(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == 0 || sp == std::string_view::npos) return false;
  for (char c : line.substr(0, sp)) {
    if (c < 'A' || c > 'Z') return false;
  }
  size_t last = line.rfind(' ');
  // Needs a second space, and takes the text after the last one, so a target that holds spaces
  // still counts.
  return last > sp && line.substr(last + 1).starts_with("HTTP/");
}

void emit(const std::string& lines) {
  if (lines.empty()) return;
  std::lock_guard lk(gMu);
  // The notice has no line end, so it is erased first, else the trace would continue on its line.
  // Holding the lock over all the writes keeps a block in one piece.
  if (!gNotice.empty()) put(kClearLine);
  put(lines);
  if (!gNotice.empty()) put(gNotice);
  std::fflush(stderr);
}

std::string lowerASCII(std::string_view s) {
  return ToLower(s);
}

// The last four characters of a long secret, else nothing.
std::string lastFour(std::string_view secret) {
  secret = TrimView(secret);
  // With at least 12 characters, the four shown are no more than a third of the secret.
  if (secret.size() < 12) return "";
  return std::string(secret.substr(secret.size() - 4));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form field's name as sent ("%70ass+word" reads "pass word").
std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // "%70" gives 7 * 16 + 0 = 112, the letter p. A percent sign without two hex digits behind
      // it is kept as it is.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The end of the JSON string that starts at s[i] (a '"'): the index after
// its closing quote, or s.size() when it is cut short. `text` receives
// its contents with the simple escapes read.
size_t jsonString(std::string_view s, size_t i, std::string* text) {
  // Steps over the opening quote. `text` may be null when the caller needs just the end, as
  // jsonValueEnd does.
  ++i;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') return i + 1;
    // A backslash and the character after it are taken together, so an escaped quote doesn't end
    // the string.
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      if (e == 'u' && i + 5 < s.size()) {
        int v = 0;
        bool ok = true;
        for (size_t k = i + 2; k < i + 6; ++k) {
          int h = hexValue(s[k]);
          if (h < 0) ok = false;
          v = v * 16 + std::max(h, 0);
        }
        if (text && ok && v < 0x80) {
          *text += static_cast<char>(v);
        } else if (text) {
          *text += '?';
        }
        i += 6;
        continue;
      }
      if (text) *text += e;
      i += 2;
      continue;
    }
    if (text) *text += c;
    ++i;
  }
  return s.size();
}

// The end of the JSON value that starts at s[i] (after white space), or
// s.size() when it is cut short.
size_t jsonValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return jsonString(s, i, nullptr);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      // Strings are skipped whole, so a bracket inside one doesn't change the depth: in {"a":"}"}
      // the value ends at the last brace.
      if (d == '"') {
        i = jsonString(s, i, nullptr);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        --depth;
        if (depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  // A number, true, false or null has no closing mark; it ends before a comma, a closing bracket
  // or white space.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\r' &&
         s[i] != '\n') {
    ++i;
  }
  return i;
}

bool jsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool looksBinary(std::string_view head, bool cut, std::string_view contentType) {
  std::string type = lowerASCII(TrimView(contentType.substr(0, contentType.find(';'))));
  if (type == "application/octet-stream" || type.starts_with("image/") || type.starts_with("audio/") ||
      type.starts_with("video/") || type == "application/gzip" || type == "application/zip" ||
      type == "application/x-tar" || type == "application/x-gzip") {
    return true;
  }
  size_t i = 0;
  while (i < head.size()) {
    unsigned char c = static_cast<unsigned char>(head[i]);
    // NUL is well-formed UTF-8, so the decoder wouldn't object to it.
    if (c == 0) return true;
    UTF8Char ch = DecodeUTF8(head, i);
    if (!ch.valid) {
      // A character cut by the end of what was kept is not a fault of the body.
      if (cut && head.size() - i < 4) return false;
      return true;
    }
    i += ch.len;
  }
  return false;
}

}  // namespace

void SetLevel(Level level) {
  gLevel = static_cast<int>(level);
}

Level Current() {
  // Hushing hides the level without changing it, so it applies again once the last Hush is gone.
  if (gHushed.load() > 0) return Level::Off;
  return static_cast<Level>(gLevel.load());
}

Level FromEnvironment(std::string_view value) {
  std::string v = lowerASCII(TrimView(value));
  if (v.empty() || v == "0") return Level::Off;
  if (v == "api") return Level::API;
  // Any other value, such as "1", turns on the request lines; case and surrounding white space
  // don't matter.
  return Level::Requests;
}

Hush::Hush() {
  ++gHushed;
}

Hush::~Hush() {
  --gHushed;
}

void Write(std::string_view text) {
  // Tested first, so that nothing is split or escaped while the trace is off.
  if (!On()) return;
  emit(prefixed("", text));
}

void WriteBlock(std::string_view mark, std::string_view text) {
  if (!On()) return;
  emit(prefixed(mark, text));
}

void SetNotices(bool on) {
  gNotices = on;
}

bool NoticesOn() {
  // BeginWaiting doesn't consult this itself.
  return gNotices.load() && gHushed.load() == 0;
}

void BeginWaiting(std::string_view what) {
  std::lock_guard lk(gMu);
  // Only the outermost wait shows its text; a nested one just raises the count, and its `what` is
  // dropped.
  if (gWaiting++ > 0) return;
  gNotice = "Waiting for " + Visible(what) + "...";
  put(gNotice);
  std::fflush(stderr);
}

void EndWaiting() {
  std::lock_guard lk(gMu);
  // An unmatched call does nothing, and with nested waits the notice stays until the last one
  // ends.
  if (gWaiting == 0 || --gWaiting > 0) return;
  gNotice.clear();
  put(kClearLine);
  std::fflush(stderr);
}

// ---- masking ----

bool SecretName(std::string_view name) {
  static const std::string_view words[] = {"password",     "passphrase", "secret", "token",
                                           "access_token", "totp",       "code",   "key"};
  std::string n = lowerASCII(TrimView(name));
  // These three count anywhere in the name, while the shorter words below must be the whole name
  // or its last part; otherwise "monkey" would count as a key.
  if (n.find("password") != std::string::npos || n.find("passphrase") != std::string::npos ||
      n.find("secret") != std::string::npos) {
    return true;
  }
  for (std::string_view w : words) {
    if (n == w) return true;
    // new_password, refresh_token, api-key
    if (n.size() > w.size() && n.ends_with(w)) {
      // For "api-key" and "key" the index is 7 - 3 - 1 = 3, the dash.
      char sep = n[n.size() - w.size() - 1];
      if (sep == '_' || sep == '-') return true;
    }
  }
  return false;
}

std::string MaskHeader(std::string_view name, std::string_view value) {
  std::string n = lowerASCII(TrimView(name));
  if (n == "authorization" || n == "proxy-authorization") {
    std::string_view v = TrimView(value);
    size_t sp = v.find(' ');
    // With a single word there is no telling a scheme from a secret, so nothing of it is shown.
    if (sp == std::string_view::npos) return "***";
    std::string scheme(v.substr(0, sp));
    std::string secret(TrimView(v.substr(sp + 1)));
    // "Bearer abcdefghijkl" becomes "Bearer ***ijkl". Other schemes show no ending, since under
    // Basic it would be part of the encoded password.
    return scheme + " ***" + (lowerASCII(scheme) == "bearer" ? lastFour(secret) : "");
  }
  // Has to come before the general test for "token" below, which would drop the last four
  // characters.
  if (n == "x-vorn-token") return "***" + lastFour(value);
  if (n == "cookie" || n == "set-cookie") return "***";
  if (n.find("token") != std::string::npos || n.find("secret") != std::string::npos ||
      n.find("password") != std::string::npos || n.find("passphrase") != std::string::npos ||
      n.find("auth") != std::string::npos || n.ends_with("key")) {
    return "***";
  }
  return std::string(value);
}

std::string MaskHeaderBlock(std::string_view block) {
  std::string out;
  for (std::string_view line : Lines(block)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (requestLine(line)) {
      // Its target may carry a query.
      size_t sp = line.find(' '), last = line.rfind(' ');
      // Cuts at the first and last space: the method, the masked target, and the version with its
      // leading space.
      out += std::string(line.substr(0, sp + 1)) + MaskURL(line.substr(sp + 1, last - sp - 1)) +
             std::string(line.substr(last)) + "\n";
      continue;
    }
    if (colon == std::string_view::npos || line.starts_with("HTTP/")) {
      out += std::string(line) + "\n";
      continue;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimView(line.substr(colon + 1));
    out += std::string(name) + ": " + MaskHeader(name, value) + "\n";
  }
  return out;
}

// Copies the text and replaces values in passing, without a full parse, so cut or malformed JSON
// still comes through. Objects under ordinary names are walked into, which finds secrets at any
// depth.
std::string MaskJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    std::string key;
    size_t end = jsonString(s, i, &key);
    out.append(s.substr(i, end - i));
    i = end;
    size_t j = i;
    while (j < s.size() && jsonSpace(s[j])) ++j;
    // A string is a key when a colon follows it; string values fail this test and remain as
    // copied.
    if (j >= s.size() || s[j] != ':' || !SecretName(key)) continue;
    // A member of a secret name: its value goes, whatever it is.
    ++j;
    while (j < s.size() && jsonSpace(s[j])) ++j;
    out.append(s.substr(i, j - i));
    if (j >= s.size()) {
      i = j;
      continue;
    }
    out += "\"***\"";
    // Resumes behind the whole value, so {"token": {"a":1}, "n":2} becomes {"token": "***",
    // "n":2}. A value cut short runs to the end of the text, and its first half isn't shown.
    i = jsonValueEnd(s, j);
  }
  return out;
}

std::string MaskForm(std::string_view s) {
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t amp = s.find('&', i);
    std::string_view field = s.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    size_t eq = field.find('=');
    // The name is decoded for the test alone and written as it was sent: "a=1&%70assword=x"
    // becomes "a=1&%70assword=***".
    if (eq != std::string_view::npos && SecretName(formDecode(field.substr(0, eq)))) {
      out += std::string(field.substr(0, eq)) + "=***";
    } else {
      out += field;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    i = amp + 1;
  }
  return out;
}

std::string MaskURL(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  size_t hash = url.find('#', q);
  // Takes the query without its '?' and without the fragment: in "/a?token=x#f" q is 2 and hash is
  // 10, so 10 - 2 - 1 = 7 characters, "token=x".
  std::string_view query = url.substr(q + 1, hash == std::string_view::npos ? hash : hash - q - 1);
  std::string out = std::string(url.substr(0, q + 1)) + MaskForm(query);
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

// `head` is the part of the body that was kept and `total` its full size, so either one over
// kBodyShown means the text shown is cut.
std::string ShowBody(std::string_view head, uint64_t total, std::string_view contentType) {
  if (total == 0 && head.empty()) return "";
  bool cut = total > kBodyShown || head.size() > kBodyShown;
  if (head.size() > kBodyShown) {
    size_t n = kBodyShown;
    // Not in the middle of a character.
    while (n > 0 && (static_cast<unsigned char>(head[n]) & 0xC0) == 0x80) --n;
    head = head.substr(0, n);
  }
  if (looksBinary(head, cut, contentType)) return fmt::format("(a binary body of {})", Size(total));
  std::string type = lowerASCII(contentType);
  std::string_view lead = TrimView(head);
  std::string shown;
  // The first characters count as well as the declared type, so JSON sent with a missing or wrong
  // type is still masked.
  if (type.find("json") != std::string::npos || lead.starts_with("{") || lead.starts_with("[")) {
    shown = MaskJSON(head);
  } else if (type.find("x-www-form-urlencoded") != std::string::npos ||
             (!lead.empty() && lead.find_first_of(" \t\r\n<{[") == std::string_view::npos &&
              lead.find('=') != std::string_view::npos)) {
    shown = MaskForm(head);
  } else {
    shown = std::string(head);
  }
  // Added after the masking, so that MaskJSON can't swallow the note as part of a value that was
  // cut short.
  if (cut) shown += fmt::format("\n... (cut at {}; {} in all)", Size(kBodyShown), Size(total));
  return shown;
}

// ---- one exchange ----

std::string Size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024;
  int u = 0;
  // Stops at the last unit, so larger sizes remain in TiB. 1536 bytes are 1.5 KiB.
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string Span(std::chrono::steady_clock::duration d) {
  // The cast drops the fraction, so 999.9 ms reads "999 ms"; from 1000 ms on the form changes, and
  // 1500 gives "1.50 s".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) ms = 0;
  if (ms < 1000) return fmt::format("{} ms", ms);
  return fmt::format("{:.2f} s", static_cast<double>(ms) / 1000);
}

std::string Exchange::Line(Clock::time_point end) const {
  std::string line = fmt::format("{} {} -> {}", method, MaskURL(target), outcome.empty() ? "no answer" : outcome);
  // Both times count from `start`; a dash stands for a first byte that was not recorded.
  line += ", first byte " + (firstByte ? Span(*firstByte - start) : std::string("-"));
  line += ", total " + Span(end - start);
  if (sizesKnown) line += ", sent " + Size(sent) + ", received " + Size(received);
  return line;
}

}  // namespace vorn::trace
