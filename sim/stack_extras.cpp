// What stacks and monitors do beyond their collections: snapshots of a
// stack's images, fetching an application of the catalogue
// (/systems/downloadmaster), the VM a stack is managed through ("image" on
// PUT /systems/{id}), and a monitor's last check in full and its headers.
#include <optional>
#include <string>
#include <vector>

#include "impl.hpp"

namespace sim {

namespace {

// Adds actions on single stacks and monitors by editing the engine's own records. extraRoutes
// picks the handler from the path and returns nullopt for what it does not take, so the request
// can be handled elsewhere. It finds the stack and checks that the caller sees it before calling
// manage or snapshots, while monitorDetail and downloadMaster make their own checks. snapshots and
// manage call e.changed() after they write.
std::optional<Reply> snapshots(Engine::Impl& e, json& st, const std::string& verb) {
  std::string sid = str(st, "uuid"), name = e.label(st, "uuid");
  int n = 0;
  for (const auto& vm : e.servers) {
    if (str(vm, "system") != sid) continue;
    for (const char* key : {"image", "image2"}) {
      // A VM without a second image, or with an image that has no record, is passed over and not
      // counted.
      json* img = Engine::Impl::find(e.images, "uuid", str(vm, key));
      if (!img) continue;
      (*img)["snap1"] = verb == "snapshot" ? fmt::format("snap-{}", nowSecs()) : "";
      ++n;
    }
  }
  // Nothing has been written when n is 0, so the refusal comes before e.changed().
  if (n == 0) return detail(409, name + " has no images");
  e.changed();
  return ok(verb == "snapshot" ? "Taking snapshots of " + name : "Dropping the snapshots of " + name);
}

std::optional<Reply> downloadMaster(Engine::Impl& e, Request& req, Who& who) {
  if (req.method != "POST") return detail(405, "Method Not Allowed");
  if (!who.admin) return detail(403, "Only administrators may fetch applications");
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || str(body, "filename").empty()) return validation({{"filename", "field required"}});
  for (auto& app : catalogEntries(e)) {
    if (str(app, "filename") != str(body, "filename")) continue;
    // A non-empty path marks an application as present, so a second request for the same file gets
    // 409. A file named wiki.yml gets the path /mnt/stacks/wiki.yml.
    if (!str(app, "path").empty()) return detail(409, e.label(app, "appid") + " is here already");
    app["path"] = "/mnt/stacks/" + str(app, "filename");
    return ok("Fetching " + e.label(app, "appid"));
  }
  return detail(404, "No application in the catalogue with file " + str(body, "filename"));
}

// PUT /systems/{id} with "image": the managing VM; other keys go on as usual.
std::optional<Reply> manage(Engine::Impl& e, Request& req, json& st, Who& who) {
  json body = json::parse(req.body, nullptr, false);
  // A body that does not parse also leaves here, so this function does not report bad JSON itself.
  if (!body.is_object() || !body.contains("image")) return std::nullopt;
  if (who.readOnly) return detail(403, "This account is read-only");
  if (!e.mayChange(who, st)) return detail(403, "You may not change " + e.label(st, "uuid"));
  // An image that is not a string, null for instance, counts as empty and clears the managing VM.
  std::string image = body["image"].is_string() ? body["image"].get<std::string>() : "";
  // Empty and "--" name no VM, so they skip the ownership test and are stored as given.
  if (!image.empty() && image != "--") {
    bool own = false;
    for (const auto& vm : e.servers)
      if (str(vm, "system") == str(st, "uuid") && str(vm, "image") == image) own = true;
    if (!own) return validation({{"image", "not the image of one of the stack's VMs"}});
  }
  st["image"] = image;
  // Removed so that e.change sees only the other keys: {"image": "x", "name": "n"} stores x here
  // and passes on {"name": "n"}. With image alone, nothing is left to pass.
  body.erase("image");
  e.changed();
  if (!body.empty()) return e.change(kSystems, st, body, who);
  return ok("Saved " + e.label(st, "uuid"));
}

// Reads seg[2] unchecked, so the caller must make sure there are three segments. The fields in out
// are common to both answers.
std::optional<Reply> monitorDetail(Engine::Impl& e, Request& req, const std::vector<std::string>& seg, Who& who) {
  json* mon = Engine::Impl::find(e.monitors, "id", seg[1]);
  if (!mon || !e.sees(who, *mon)) return detail(404, "No monitor with id " + seg[1]);
  json out{{"id", str(*mon, "id")},        {"kind", str(*mon, "kind")},   {"service", str(*mon, "service")},
           {"vm", str(*mon, "vm")},        {"where", str(*mon, "where")}, {"checked", mon->value("checked", json())},
           {"detail", str(*mon, "detail")}};
  if (seg[2] == "headers") {
    if (req.method != "POST") return detail(405, "Method Not Allowed");
    // The kind must be http or https; for any other kind the request is refused with 409.
    if (!in({"http", "https"}, str(*mon, "kind"))) return detail(409, "Only web checks have headers");
    out["status"] = 200;
    out["headers"] =
        mon->contains("headers") ? (*mon)["headers"] : json{{"content-type", "text/html"}, {"server", "nginx"}};
    return jsonReply(200, out);
  }
  if (req.method != "GET") return detail(405, "Method Not Allowed");
  // A monitor without a recorded check gets a made-up one: ok follows its state, and the phases
  // add up to the total, 0.05 + 0.01 + 0.19 = 0.25 seconds.
  out["last"] = mon->contains("last") ? (*mon)["last"]
                                      : json{{"ok", str(*mon, "state") == "up" ? 1 : 0},
                                             {"seconds", 0.25},
                                             {"status", "200 OK"},
                                             {"phases", {{"connect", 0.05}, {"dns", 0.01}, {"reply", 0.19}}}};
  return jsonReply(200, out);
}

std::optional<Reply> extraRoutes(Engine::Impl& e, Request& req, const std::vector<std::string>& seg, Who& who) {
  if (seg.size() == 3 && seg[0] == "monitors" && (seg[2] == "detail" || seg[2] == "headers"))
    return monitorDetail(e, req, seg, who);
  if (seg.size() < 2 || seg[0] != "systems") return std::nullopt;
  // Must precede the lookup below, which would take the word for a stack's uuid.
  if (seg.size() == 2 && seg[1] == "downloadmaster") return downloadMaster(e, req, who);
  json* st = Engine::Impl::find(e.systems, "uuid", seg[1]);
  // An unknown or unseen stack gets no 404 here; the request is left unanswered by this area.
  if (!st || !e.sees(who, *st)) return std::nullopt;
  if (seg.size() == 2 && req.method == "PUT") return manage(e, req, *st, who);
  if (seg.size() == 3 && (seg[2] == "snapshot" || seg[2] == "unsnap")) {
    if (req.method != "POST") return detail(405, "Method Not Allowed");
    if (who.readOnly || !e.mayChange(who, *st)) return detail(403, "You may not act on " + e.label(*st, "uuid"));
    return snapshots(e, *st, seg[2]);
  }
  return std::nullopt;
}

// Sets no load function, since this area keeps no state of its own and works on the engine's
// collections.
const bool registered = [] {
  Area a;
  a.name = "stack_extras";
  a.api = extraRoutes;
  return addArea(std::move(a));
}();

}  // namespace

}  // namespace sim
