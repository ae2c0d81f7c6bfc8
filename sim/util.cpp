/*
 * Reads loosely typed JSON records and query strings, and builds the replies sent back. Fields go
 * through str, and num parses what str returns, so both treat missing, null and "--" alike. The
 * reply builders end in jsonReply, which writes its text with dumpSafe, so bad UTF-8 in a record
 * can't make an answer throw. Random text for UUIDs comes from randomHex. A Sha256 takes any
 * number of add calls and then one hex.
 */
#include "util.hpp"

#include <ctime>
#include <random>

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace sim {

// Names are compared exactly, case included, and the first match wins. The pointer leads into
// headers and holds only while they are unchanged.
const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

// Gives two digits a byte, so 16 bytes make 32 characters. If OpenSSL can't deliver, the system's
// random_device fills the buffer instead.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    std::random_device rd;
    for (auto& b : buf) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  out.reserve(bytes * 2);
  static const char* hex = "0123456789abcdef";
  for (auto b : buf) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}
Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}
void Sha256::add(const void* p, std::size_t n) {
  EVP_DigestUpdate(ctx_, p, n);
}
// Finalises the context, so neither add nor hex may follow. The 32 bytes become 64 characters.
std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

using Clock = std::chrono::steady_clock;

long long nowSecs() {
  return static_cast<long long>(std::time(nullptr));
}

std::string newUuid() {
  std::string h = randomHex(16);
  // Index 12 is the first digit of the third group, where a UUID carries its version.
  h[12] = '4';
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

std::string dumpSafe(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Text of a field the way the client reads it: "--" and null are empty.
std::string str(const json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || it->is_null()) return "";
  std::string s;
  if (it->is_string())
    s = it->get<std::string>();
  else if (it->is_number_integer() || it->is_number_unsigned())
    s = std::to_string(it->get<long long>());
  else if (it->is_number_float()) {
    // Whole floats lose their fraction: 4.0 reads as "4", while 2.5 stays "2.5".
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<long long>(d)))
      s = std::to_string(static_cast<long long>(d));
    else
      s = fmt::format("{}", d);
  } else if (it->is_boolean())
    s = it->get<bool>() ? "true" : "false";
  else
    s = it->dump();
  return s == "--" ? "" : s;
}

// Works for 512 and "512" alike. Fractions are cut off, so "3.9" gives 3, and stod ignores what
// follows the number, so "12 GB" gives 12.
long long num(const json& rec, const char* key) {
  std::string s = str(rec, key);
  try {
    return s.empty() ? 0 : static_cast<long long>(std::stod(s));
  } catch (...) {
    return 0;
  }
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else
      cur += c;
  }
  // The last item has no comma after it, so it is added here.
  out.push_back(cur);
  std::vector<std::string> clean;
  for (auto& x : out) {
    auto b = x.find_first_not_of(' ');
    auto e = x.find_last_not_of(' ');
    // An item of blanks only has no first character and is dropped: " a, ,b" gives a and b.
    if (b != std::string::npos) clean.push_back(x.substr(b, e - b + 1));
  }
  return clean;
}

std::string joinList(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& x : v) {
    if (!out.empty()) out += ", ";
    out += x;
  }
  return out;
}

bool contains(std::initializer_list<const char*> set, const std::string& s) {
  for (const char* x : set)
    if (s == x) return true;
  return false;
}

// "%41" becomes A, as 4 * 16 + 1 is 65. An escape that is cut short or not hexadecimal is copied
// as it stands, and so is a plus sign.
std::string pctDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && i + 2 <= s.size() - 1 + 0 + 0) {
      auto hexv = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int a = hexv(s[i + 1]), b = hexv(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out += static_cast<char>(a * 16 + b);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The first match wins. Names are decoded before comparing, and splitting comes before decoding,
// so an escaped & or = stays inside its value. A key without "=" gives empty text, just like an
// absent one.
std::string queryParam(const std::string& query, const std::string& key) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = part.find('=');
    std::string k = pctDecode(part.substr(0, eq));
    if (k == key) return eq == std::string::npos ? "" : pctDecode(part.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

Reply jsonReply(int status, const json& body) {
  Reply r;
  r.status = status;
  r.body = dumpSafe(body);
  return r;
}

Reply detail(int status, const std::string& text) {
  return jsonReply(status, json{{"detail", text}});
}

Reply detailObject(int status, const std::string& text) {
  return jsonReply(status, json{{"detail", {{"message", text}, {"code", status}}}});
}

// Each pair becomes one entry, with the field placed under "body" even when it came from the query
// string.
Reply validation(const std::vector<std::pair<std::string, std::string>>& problems) {
  json list = json::array();
  for (const auto& [field, msg] : problems)
    list.push_back({{"loc", json::array({"body", field})}, {"msg", msg}, {"type", "value_error"}});
  return jsonReply(422, json{{"detail", list}});
}

// Status and message are set last, so they replace keys of the same name in extra, which must be
// an object.
Reply ok(const std::string& message, json extra) {
  extra["status"] = "ok";
  extra["message"] = message;
  return jsonReply(200, extra);
}

bool in(std::initializer_list<const char*> set, const std::string& s) {
  return contains(set, s);
}

}  // namespace sim
