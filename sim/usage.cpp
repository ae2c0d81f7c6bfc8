// What an account uses against its quotas: GET /users/{name}/usage (now),
// /usage/avg (a month's average, ?year=&month=) and /usage/csv (each month
// of a year, ?year=&endmonth=). A start state may give "usage", account name
// to the whole answer, to be answered as it is.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "impl.hpp"

namespace sim {

namespace {

// Answers from the start state by account name; measure returns them in place of counting.
struct Usage : AreaState {
  std::map<std::string, json> given;
};

Usage& usage(Engine::Impl& e) {
  return e.state<Usage>("usage");
}

// Returns the error text, or empty text when all is well. A missing or null "usage" counts as
// well.
std::string loadUsage(Engine::Impl& e, const json& st) {
  auto it = st.find("usage");
  if (it == st.end() || it->is_null()) return "";
  if (!it->is_object()) return "\"usage\" must be an object";
  for (const auto& [name, answer] : it->items()) usage(e).given[name] = answer;
  return "";
}

// A whole number of the query within [lo, hi], or nothing.
std::optional<long long> bounded(const std::string& query, const char* key, long long lo, long long hi) {
  std::string v = queryParam(query, key);
  try {
    std::size_t used = 0;
    // stoll stops at the first character it can't use, so used must reach the end: "12x" is
    // refused with 2 of 3 read. Missing or empty text throws and also ends as nothing.
    long long n = std::stoll(v, &used);
    if (used != v.size() || n < lo || n > hi) return std::nullopt;
    return n;
  } catch (...) {
    return std::nullopt;
  }
}

// Sums the account's VMs, narrowed by only to one VM or one stack when it isn't empty. A given
// answer is returned whole, and only has no effect on it.
json measure(Engine::Impl& e, const std::string& account, const std::string& only) {
  if (auto it = usage(e).given.find(account); it != usage(e).given.end()) return it->second;
  long long vcpus = 0, memory = 0;
  for (const auto& vm : e.servers) {
    if (str(vm, "user") != account) continue;
    if (!only.empty() && str(vm, "uuid") != only && str(vm, "system") != only) continue;
    vcpus += num(vm, "vcpu");
    memory += num(vm, "memory");
  }
  // An account without a record gets quotas of 0.
  json* u = e.user(account);
  long long vq = u ? num(*u, "vcpuquota") : 0, mq = u ? num(*u, "memoryquota") : 0;
  return json{{"vcpus", {{"quantity", vcpus}, {"quota", vq}}},
              {"memory", {{"quantity", memory}, {"quota", mq}, {"unit", "MB"}}}};
}

// Returns nothing for paths that aren't about usage. The account must exist before rights are
// checked, so an unknown name gives 404 to everyone, while another's account gives 403 to
// non-admins.
std::optional<Reply> usageRoutes(Engine::Impl& e, Request& req, const std::vector<std::string>& seg, Who& who) {
  if (seg.size() < 3 || seg[0] != "users" || seg[2] != "usage") return std::nullopt;
  if (req.method != "GET") return detail(405, "Method Not Allowed");
  const std::string& account = seg[1];
  if (!e.user(account)) return detail(404, "No account named " + account);
  if (!who.admin && account != who.account) return detail(403, "You may only see your own usage");
  std::string only = queryParam(req.query, "uuid");
  // Measured once; all three answers are built from these present figures.
  json now = measure(e, account, only);
  if (seg.size() == 3) return jsonReply(200, now);
  if (seg.size() == 4 && seg[3] == "avg") {
    // Year and month are checked but don't alter the figures returned.
    if (!bounded(req.query, "year", 1970, 9999)) return validation({{"year", "a year is expected"}});
    if (!bounded(req.query, "month", 1, 12)) return validation({{"month", "a month is 1 to 12"}});
    return jsonReply(200, now);
  }
  if (seg.size() == 4 && seg[3] == "csv") {
    auto year = bounded(req.query, "year", 1970, 9999);
    if (!year) return validation({{"year", "a year is expected"}});
    auto end = bounded(req.query, "endmonth", 1, 12);
    if (!end) return validation({{"endmonth", "a month is 1 to 12"}});
    Reply r;
    r.contentType = "text/csv; charset=utf-8";
    r.body = "month,vcpus,memory\n";
    // A given answer may have any shape, so a missing quantity is written as 0.
    auto quantity = [&](const char* key) {
      auto it = now.find(key);
      if (it == now.end() || !it->is_object() || !it->contains("quantity")) return std::string("0");
      return (*it)["quantity"].dump();
    };
    // Each month repeats the same figures. With 4 vcpus and 8192 MB, year 2024 and endmonth 2 give
    // 2024-01,4,8192 and 2024-02,4,8192.
    for (long long m = 1; m <= *end; ++m)
      r.body += fmt::format("{}-{:02},{},{}\n", *year, m, quantity("vcpus"), quantity("memory"));
    return r;
  }
  return detail(404, "Not Found");
}

// Initialising this constant registers the area, so no other code has to call anything here.
const bool registered = [] {
  Area a;
  a.name = "usage";
  a.api = usageRoutes;
  a.load = loadUsage;
  return addArea(std::move(a));
}();

}  // namespace

}  // namespace sim
