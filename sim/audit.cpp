// The audit log: every change asked of the engine is recorded after it was
// answered. GET /audit lists rows with filters, DELETE /audit clears them
// (administrators, unless the setting "audit_clear" is "0"). A start state
// may seed rows as "audit", a list of rows.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "impl.hpp"

namespace sim {

namespace {

// Rows come in from a start state through loadAudit and then from record, which runs after a
// request was answered; auditRoutes reads and clears them. Both ways append, so the order of the
// list is the order of time, and the newest-first listing relies on that. Seeded rows should
// therefore be given oldest first and use the same field names as record writes.
struct AuditLog : AreaState {
  std::vector<json> rows;  // oldest first
};

AuditLog& auditLog(Engine::Impl& e) {
  return e.state<AuditLog>("audit");
}

std::string loadAudit(Engine::Impl& e, const json& st) {
  auto it = st.find("audit");
  if (it == st.end() || it->is_null()) return "";
  if (!it->is_array()) return "\"audit\" must be a list";
  for (const auto& r : *it) {
    if (!r.is_object()) return "every entry of \"audit\" must be an object";
    auditLog(e).rows.push_back(r);
  }
  return "";
}

// A whole number of the query, or nothing when absent or not a number.
std::optional<long long> queryNumber(const std::string& query, const char* key) {
  // Absent and malformed both give nothing, so a caller that must tell them apart also looks at
  // the raw text. "12" gives 12; "12x" fails the length check, and a number too large for long
  // long throws and is caught.
  std::string v = queryParam(query, key);
  if (v.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    long long n = std::stoll(v, &used);
    if (used != v.size()) return std::nullopt;
    return n;
  } catch (...) {
    return std::nullopt;
  }
}

// A value of a form-encoded query, where "+" stands for a blank.
std::string formParam(std::string query, const char* key) {
  // The query is taken by value, so the replacement does not alter the request.
  std::replace(query.begin(), query.end(), '+', ' ');
  return queryParam(query, key);
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

std::optional<Reply> auditRoutes(Engine::Impl& e, Request& req, const std::vector<std::string>& seg, Who& who) {
  if (seg.size() != 1 || seg[0] != "audit") return std::nullopt;
  auto& log = auditLog(e);
  if (req.method == "GET") {
    std::string since = queryParam(req.query, "since");
    auto sinceAt = queryNumber(req.query, "since");
    if (!since.empty() && !sinceAt) return validation({{"since", "value is not a valid integer"}});
    // An unreadable limit falls back to 50 without an error, unlike since, but a number outside
    // the range, such as 0 or 1001, is refused.
    long long limit = queryNumber(req.query, "limit").value_or(50);
    if (limit < 1 || limit > 1000) return validation({{"limit", "ensure this value is between 1 and 1000"}});
    json items = json::array();
    // Walks from the newest row back and counts only rows that were kept, so filters do not use up
    // the limit.
    for (auto it = log.rows.rbegin(); it != log.rows.rend() && static_cast<long long>(items.size()) < limit; ++it) {
      const json& r = *it;
      // Accounts that are no administrators see rows where they were the user or the account acted
      // for.
      if (!who.admin && str(r, "user") != who.user && str(r, "account") != who.account) continue;
      // The bound is inclusive: a row at exactly since is kept.
      if (sinceAt && num(r, "at") < *sinceAt) continue;
      bool keep = true;
      // Filters must match exactly and all of them together; only q below searches within texts,
      // and a hit in one of its four fields is enough.
      for (const char* key : {"user", "account", "target", "resource", "source"}) {
        std::string want = formParam(req.query, key);
        if (!want.empty() && str(r, key) != want) keep = false;
      }
      std::string q = formParam(req.query, "q");
      if (!q.empty() && !contains(str(r, "path"), q) && !contains(str(r, "message"), q) &&
          !contains(str(r, "request"), q) && !contains(str(r, "target"), q))
        keep = false;
      if (queryParam(req.query, "failed") == "true" && str(r, "ok") == "true") keep = false;
      if (keep) items.push_back(r);
    }
    return jsonReply(200, json{{"items", items}, {"total", items.size()}});
  }
  if (req.method == "DELETE") {
    if (!who.admin) return detail(403, "Only administrators may clear the audit log");
    if (e.setting("audit_clear", "1") == "0" || e.setting("audit_clear", "1") == "false")
      return detail(403, "The engine's settings do not let the audit log be cleared");
    std::string before = queryParam(req.query, "before");
    auto beforeAt = queryNumber(req.query, "before");
    // This refusal matters: an unreadable before would otherwise count as absent and clear the
    // whole log.
    if (!before.empty() && !beforeAt) return validation({{"before", "value is not a valid integer"}});
    std::size_t was = log.rows.size();
    if (beforeAt) {
      // Rows at exactly before stay. With rows at 10, 20 and 30, before=20 removes one and answers
      // "Cleared 1 row".
      log.rows.erase(
          std::remove_if(log.rows.begin(), log.rows.end(), [&](const json& r) { return num(r, "at") < *beforeAt; }),
          log.rows.end());
    } else {
      log.rows.clear();
    }
    std::size_t gone = was - log.rows.size();
    return ok(fmt::format("Cleared {} row{}", gone, gone == 1 ? "" : "s"));
  }
  return detail(405, "Method Not Allowed");
}

// Records one change after it was answered; reads are not recorded.
void record(Engine::Impl& e, const Request& req, const std::vector<std::string>& seg, const Who& who, const Reply& r) {
  if (req.method == "GET" || req.method == "HEAD" || seg.empty()) return;
  std::string action;
  // A path of three or more parts names its action last: /users/ann/disable gives action "disable"
  // and target "ann". Shorter paths go by the method. Clearing the log is itself recorded, as
  // "clear", so a cleared log gains that row.
  if (seg.size() >= 3) {
    action = seg.back();
  } else if (req.method == "DELETE") {
    action = seg[0] == "audit" ? "clear" : "delete";
  } else if (req.method == "POST") {
    action = "create";
  } else {
    action = "update";
  }
  const std::string* agent = req.header("user-agent");
  // Browsers put "Mozilla" in their user agent; any other agent, or none, counts as the command
  // line.
  std::string source = agent && contains(*agent, "Mozilla") ? "ui" : "cli";
  std::string message;
  if (r.status >= 300) {
    json body = json::parse(r.payload(), nullptr, false);
    if (body.is_object() && body.contains("detail")) {
      const json& d = body["detail"];
      // The detail may be a text, an object with a message, or a list such as validation errors,
      // which is kept as JSON text.
      message = d.is_string() ? d.get<std::string>() : d.is_object() ? str(d, "message") : d.dump();
    }
    if (message.empty()) message = fmt::format("answered {}", r.status);
  }
  json row{{"at", nowSecs()},
           {"user", who.user},
           {"account", who.account},
           {"source", source},
           {"resource", seg[0]},
           {"action", action},
           {"target", seg.size() >= 2 ? seg[1] : ""},
           {"ok", r.status < 300 ? "true" : "false"},
           {"message", message},
           {"path", req.path},
           {"request", req.body.substr(0, 500)}};
  auditLog(e).rows.push_back(std::move(row));
}

// Besides the routes and the loader this sets the after hook, through which record gets its rows.
const bool registered = [] {
  Area a;
  a.name = "audit";
  a.api = auditRoutes;
  a.after = record;
  a.load = loadAudit;
  return addArea(std::move(a));
}();

}  // namespace

}  // namespace sim
