// The engine's CLI directory, /static/cli: version.txt, checksums.txt and
// the archives of the builds it offers. Tests fill it through the control
// interface: PUT /_sim/cli/NAME with the file's bytes as the body, DELETE
// /_sim/cli/NAME or DELETE /_sim/cli (all), GET /_sim/cli lists the names.
// A version.txt put here wins over the "cli_version" setting, which answers
// for that file otherwise.
#include <map>
#include <optional>
#include <string>

#include "impl.hpp"

namespace sim {

namespace {

const std::string kPrefix = "/static/cli/";

struct CliDir : AreaState {
  std::map<std::string, std::string> files;
};

CliDir& cliDir(Engine::Impl& e) {
  return e.state<CliDir>("cli_dir");
}

std::string typeOf(const std::string& name) {
  auto ends = [&](const std::string& ext) {
    return name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
  };
  if (ends(".txt") || ends(".sh")) return "text/plain; charset=utf-8";
  if (ends(".zip")) return "application/zip";
  if (ends(".tar.gz")) return "application/gzip";
  return "application/octet-stream";
}

std::optional<Reply> serve(Engine::Impl& e, Request& req) {
  if (req.path.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  if (req.method != "GET" && req.method != "HEAD") return std::nullopt;
  auto& files = cliDir(e).files;
  auto it = files.find(pctDecode(req.path.substr(kPrefix.size())));
  if (it == files.end()) return std::nullopt;
  Reply r;
  r.contentType = typeOf(it->first);
  r.body = it->second;
  return r;
}

std::optional<Reply> control(Engine::Impl& e, Request& req, const std::string& sub) {
  auto& files = cliDir(e).files;
  if (sub == "cli") {
    if (req.method == "DELETE") {
      files.clear();
      return jsonReply(200, json{{"status", "ok"}});
    }
    if (req.method == "GET") {
      json names = json::array();
      for (const auto& [name, body] : files) names.push_back(name);
      return jsonReply(200, names);
    }
    return std::nullopt;
  }
  if (sub.compare(0, 4, "cli/") != 0) return std::nullopt;
  std::string name = pctDecode(sub.substr(4));
  if (name.empty() || name.find('/') != std::string::npos)
    return detail(400, "a file of the CLI directory has a plain name");
  if (req.method == "PUT") {
    files[name] = req.body;
    return jsonReply(200, json{{"status", "ok"}, {"size", req.body.size()}});
  }
  if (req.method == "DELETE") {
    files.erase(name);
    return jsonReply(200, json{{"status", "ok"}});
  }
  return std::nullopt;
}

const bool registered = [] {
  Area a;
  a.name = "cli_dir";
  a.plain = serve;
  a.control = control;
  return addArea(std::move(a));
}();

}  // namespace

}  // namespace sim
