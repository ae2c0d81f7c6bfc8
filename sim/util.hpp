// Small helpers every area of the substitute engine uses: reading fields the
// way the client does, lists kept as comma-separated text, query strings and
// the shapes of the engine's answers.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine.hpp"

struct evp_md_ctx_st;  // OpenSSL's digest context

namespace sim {

using Clock = std::chrono::steady_clock;

// Seconds since the epoch.
long long nowSecs();
// A random version-4 UUID.
std::string newUuid();
// JSON text, with bad UTF-8 replaced rather than thrown on.
std::string dumpSafe(const json& j);
// Text of a field the way the client reads it: "--" and null are empty.
std::string str(const json& rec, const char* key);
// A field as a whole number; 0 when it is missing or not a number.
long long num(const json& rec, const char* key);
// "a, b,c" as {"a", "b", "c"}; blanks around items dropped, empty items too.
std::vector<std::string> splitList(const std::string& s);
// {"a", "b"} as "a, b".
std::string joinList(const std::vector<std::string>& v);
// Whether s is one of set.
bool contains(std::initializer_list<const char*> set, const std::string& s);
bool in(std::initializer_list<const char*> set, const std::string& s);
// Percent-escapes undone.
std::string pctDecode(std::string_view s);
// The value of key in a query string ("" when absent).
std::string queryParam(const std::string& query, const std::string& key);

// A SHA-256 taken piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const void* p, std::size_t n);
  // The digest in lower-case hexadecimal; ends the hashing.
  std::string hex();

 private:
  ::evp_md_ctx_st* ctx_;
};

// Answers.
Reply jsonReply(int status, const json& body);
// {"detail": text}
Reply detail(int status, const std::string& text);
// {"detail": {"message": text, "code": status}}
Reply detailObject(int status, const std::string& text);
// A 422 listing the fields at fault.
Reply validation(const std::vector<std::pair<std::string, std::string>>& problems);
// {"status": "ok", "message": message, ...extra}
Reply ok(const std::string& message, json extra = json::object());

}  // namespace sim
