// Moving image data: uploads that stream into the engine (kept on disk, or
// only counted and hashed), downloads that stream an image's bytes back
// (with a declared length or chunked, whole, cut short or stalled), fetching
// from the web, converting, and the backups of an image and their restore.
//
// A start state may give "image_backups": {"<image uuid>": [{"increment":
// ..., "time": ...}, ...]}. The control route /_sim/transfer reads (GET) and
// sets (POST) how transfers behave:
//   mode          "store" (the default) keeps uploads; "count" only counts them
//   hash          false: uploads are not hashed (for benchmarks)
//   chunked       true: downloads declare no length
//   cut_after     downloads end after this many bytes (-1: never)
//   stall_at_cut  true: at the cut the connection is held open instead of closed
//   pace          downloads send at most this many bytes a second (0: no limit)
// GET also lists every upload since the reset: name, bytes and sha256.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "impl.hpp"

namespace sim {

namespace {

// An upload kept by the engine: a file without a name, so that nothing is
// left behind however the process ends.
struct StoredFile {
  // -1 means no file is open. The destructor closes whatever is here, so share the struct through
  // shared_ptr and do not copy it: two copies would close the same descriptor twice.
  int fd = -1;
  // Stays 0 until UploadSink::file() sets it, once the whole body is in.
  std::uint64_t size = 0;
  ~StoredFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Settings and data shared by the image routes and the control route. mode and hash are read when
// an upload's sink is made, the other settings when a download's reply is built, so a change
// applies to transfers that begin after it.
struct Transfers : AreaState {
  std::string mode = "store";
  bool hash = true;
  bool chunked = false;
  std::int64_t cutAfter = -1;
  bool stallAtCut = false;
  std::uint64_t pace = 0;
  // An image with no entry, such as one that was only counted or fetched, is sent back by size
  // alone.
  std::map<std::string, std::shared_ptr<StoredFile>> files;  // by image uuid
  // Filled from the start state only; an entry takes the place of the backup fields on the image
  // record.
  std::map<std::string, std::vector<json>> backups;          // by image uuid
  json uploads = json::array();
};

Transfers& transfers(Engine::Impl& e) {
  return e.state<Transfers>("transfers");
}

// Takes an upload's body as it comes: counts and hashes it, and keeps it
// when there is a file to keep it in.
class UploadSink : public BodySink {
 public:
  // A null file makes this a counting sink: write() then skips its loop.
  UploadSink(std::shared_ptr<StoredFile> file, bool hash) : file_(std::move(file)), hash_(hash) {}
  bool write(const char* data, std::size_t n) override {
    // Hashing and counting come first, since the loop below moves data on and lowers n.
    if (hash_) sha_.add(data, n);
    bytes_ += n;
    while (file_ && n > 0) {
      // write() may take less than it was offered: of 65536 bytes it may take 40000, and the loop
      // goes round again for the other 25536.
      ssize_t w = ::write(file_->fd, data, n);
      if (w < 0) {
        // A signal broke in before anything was written, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return false;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  std::uint64_t bytes() const { return bytes_; }
  std::string sha256() { return hash_ ? sha_.hex() : ""; }
  // The kept bytes, or nothing when they were only counted.
  std::shared_ptr<StoredFile> file() {
    // Call this after the last write(): the size is the count so far, and download() gives it as
    // the size of the blob.
    if (file_) file_->size = bytes_;
    return file_;
  }

 private:
  std::shared_ptr<StoredFile> file_;
  bool hash_;
  Sha256 sha_;
  std::uint64_t bytes_ = 0;
};

// Sends a kept upload back.
class StoredSource : public BodySource {
 public:
  explicit StoredSource(std::shared_ptr<StoredFile> file) : file_(std::move(file)) {}
  std::size_t read(char* data, std::size_t n) override {
    for (;;) {
      // pread() takes its own offset and leaves the descriptor's position alone, which the upload
      // left at the end. Several downloads can therefore read one kept file at a time, each by its
      // own off_.
      ssize_t got = ::pread(file_->fd, data, n, static_cast<off_t>(off_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return 0;
      off_ += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
  }

 private:
  std::shared_ptr<StoredFile> file_;
  std::uint64_t off_ = 0;
};

// A new file without a name in the temporary directory; null when none can
// be made.
std::shared_ptr<StoredFile> newStoredFile() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-sim-upload-XXXXXX";
  // mkstemp() writes the chosen name over the X's, so it needs the string's own buffer. The name
  // is removed right after, while the open descriptor keeps the data within reach.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return nullptr;
  ::unlink(path.c_str());
  auto f = std::make_shared<StoredFile>();
  f->fd = fd;
  return f;
}

bool isUpload(const Request& req) {
  return req.method == "POST" && req.path == "/api/v1/images/upload";
}

// Runs before upload() and has no account at hand, so the read-only check has to wait until
// upload().
std::shared_ptr<BodySink> uploadSink(Engine::Impl& e, const Request& req) {
  if (!isUpload(req)) return nullptr;
  auto& t = transfers(e);
  std::shared_ptr<StoredFile> file;
  if (t.mode == "store") {
    file = newStoredFile();
    if (!file) return nullptr;  // answered from the body limit, then
  }
  return std::make_shared<UploadSink>(std::move(file), t.hash);
}

// The image type a file name suggests.
std::string typeOf(const std::string& name) {
  // Only the last ending counts, in upper or lower case: disk.QCOW2 gives qcow2, while disk.tar.gz
  // and a name without a dot give raw.
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  // tolower() is undefined for most negative values, which a plain char may hold; hence the cast
  // through unsigned char.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (in({"qcow2", "vmdk", "vdi", "vhd", "iso"}, ext)) return ext;
  return "raw";
}

// Tries base, then base-2, base-3 and so on against the images of every account. The name is not
// reserved until the caller's record is added.
std::string uniqueName(Engine::Impl& e, const std::string& base) {
  std::string name = base;
  for (int i = 2; std::any_of(e.images.begin(), e.images.end(), [&](const json& r) { return str(r, "name") == name; });
       ++i)
    name = base + "-" + std::to_string(i);
  return name;
}

// A new image record of the account's.
json newImage(const Who& who, const std::string& name, long long pool, long long bytes, const std::string& status) {
  // bytes fills both sizes; fetch() passes 0 and sets them when its job ends. The record is only
  // returned, so the caller has to add it to the images.
  return json{
      {"uuid", newUuid()},    {"name", name},        {"path", "/mnt/vorn/images/" + who.account + "/" + name},
      {"type", typeOf(name)}, {"status", status},    {"virtualsize", bytes},
      {"realsize", bytes},    {"storagepool", pool}, {"user", who.account},
      {"created", nowSecs()}, {"domains", ""},       {"domainnames", ""},
      {"master", "--"},       {"snap1", "--"},       {"backup", "--"},
      {"btime", ""}};
}

std::optional<long long> wholeNumber(const std::string& text) {
  try {
    // used is how many characters stoll() read: for "1x" it is 1 of 2, so the text is refused.
    // Text without a number, or with one out of range, throws and also ends as nothing.
    std::size_t used = 0;
    long long n = std::stoll(text, &used);
    if (used == text.size()) return n;
  } catch (...) {
  }
  return std::nullopt;
}

Reply upload(Engine::Impl& e, Request& req, Who& who) {
  // The body has already gone through the sink, which holds the byte count, the hash and the kept
  // file. The cast gives null when uploadSink() could make no file, and that is answered with 413.
  auto sink = std::dynamic_pointer_cast<UploadSink>(req.sink);
  if (!sink) return detail(413, "request body too large");
  if (who.readOnly) return detail(403, "This account is read-only");
  std::string query = req.query;
  for (auto& c : query)
    if (c == '+') c = ' ';  // a form's blank
  std::string name = queryParam(query, "filename");
  std::string poolText = queryParam(query, "storagepool");
  std::vector<std::pair<std::string, std::string>> probs;
  // The name becomes the last part of a path, so a slash, "." or ".." would point to something
  // other than a file in the account's directory.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    probs.emplace_back("filename", "a file name without \"/\" is expected");
  // No pool given means pool 0; the numbers from -1 to 2 are accepted.
  auto pool = wholeNumber(poolText.empty() ? "0" : poolText);
  if (!pool || *pool < -1 || *pool > 2) probs.emplace_back("storagepool", "no storage pool with that number");
  if (!probs.empty()) return validation(probs);
  // Clashes are judged by path, which holds the account, so two accounts may each upload a file of
  // the same name.
  std::string path = "/mnt/vorn/images/" + who.account + "/" + name;
  for (const auto& img : e.images)
    if (str(img, "path") == path)
      return detail(409, fmt::format("there is an image file named {} already - upload it under another name", name));

  auto bytes = static_cast<long long>(sink->bytes());
  json img = newImage(who, name, *pool, bytes, "unused");
  std::string uuid = str(img, "uuid");
  auto& t = transfers(e);
  // In count mode file() is null and nothing is kept, but the uploads list below still gets its
  // entry.
  if (auto file = sink->file()) t.files[uuid] = file;
  t.uploads.push_back({{"uuid", uuid}, {"name", name}, {"bytes", bytes}, {"sha256", sink->sha256()}});
  e.images.push_back(img);
  e.changed();
  std::string msg = fmt::format("Uploaded {}", name);
  e.emit("images", "upload", img, "uuid", msg, "unused");
  return ok(msg, {{"uuid", uuid}, {"name", name}});
}

Reply download(Engine::Impl& e, json& img) {
  auto& t = transfers(e);
  Reply r;
  r.kind = Reply::Kind::Blob;
  if (auto it = t.files.find(str(img, "uuid")); it != t.files.end()) {
    // The source shares ownership of the kept file, so the descriptor stays open as long as the
    // reply holds the source.
    r.source = std::make_shared<StoredSource>(it->second);
    r.blobSize = it->second->size;
  } else {
    // With no kept bytes the reply has a size but no source; a negative realsize is taken as 0.
    r.blobSize = static_cast<std::uint64_t>(std::max(0LL, num(img, "realsize")));
  }
  r.chunked = t.chunked;
  r.cutAfter = t.cutAfter;
  r.stallAtCut = t.stallAtCut;
  r.pace = t.pace;
  std::string file = str(img, "path");
  file = file.substr(file.find_last_of('/') + 1);
  if (!file.empty()) r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + file + "\"");
  return r;
}

// The address is only checked and quoted in the message. The job adds a record and later gives it
// a fixed size, without making a request itself.
Reply fetch(Engine::Impl& e, Request& req, Who& who) {
  if (who.readOnly) return detail(403, "This account is read-only");
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so is
  // refused below.
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return validation({{"body", "a JSON object is expected"}});
  std::string url = body.contains("url") && body["url"].is_string() ? body["url"].get<std::string>() : "";
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
    return validation({{"url", "an address beginning with http:// or https:// is expected"}});
  std::string name = body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : "";
  if (name.empty()) {
    // The query and fragment are cut off first, as they may hold slashes of their own.
    std::string p = url.substr(0, url.find_first_of("?#"));
    auto slash = p.find_last_of('/');
    // The right side is the index of the scheme's second slash, 6 for http. A last slash at that
    // place means a host with no path, so the name stays empty and is refused below.
    if (slash > p.find("//") + 1) name = p.substr(slash + 1);
  }
  if (name.empty() || name.find('/') != std::string::npos)
    return validation({{"name", "the address names no file - give the image a name"}});
  long long pool = 0;
  if (auto it = body.find("storagepool"); it != body.end() && it->is_number_integer()) pool = it->get<long long>();
  if (pool < -1 || pool > 2) return validation({{"storagepool", "no storage pool with that number"}});

  json img = newImage(who, uniqueName(e, name), pool, 0, "downloading");
  std::string uuid = str(img, "uuid"), shown = str(img, "name");
  std::string msg = fmt::format("Fetching {} from {}", shown, url);
  // The steps copy what they need, as the locals and the request may be gone when they run. Only
  // the engine is held by reference, so it must outlive the job.
  e.job(uuid, {[&e, img, msg] {
                 e.images.push_back(img);
                 e.emit("images", "download", img, "uuid", msg, "downloading");
               },
               [&e, uuid, shown] {
                 if (json* i = Engine::Impl::find(e.images, "uuid", uuid)) {
                   (*i)["status"] = "unused";
                   (*i)["realsize"] = 1 << 20;
                   (*i)["virtualsize"] = 1 << 20;
                   e.emit("images", "download", *i, "uuid", fmt::format("{} is fetched", shown), "unused");
                 }
               }});
  return ok(msg, {{"uuid", uuid}, {"name", shown}});
}

bool busy(const json& img) {
  return in({"cloning", "snapshotting", "reverting", "unsnapping", "mastering", "unmastering", "rebasing", "backingup",
             "deleting", "uploading", "converting", "downloading", "restoring"},
            str(img, "status"));
}

Reply convert(Engine::Impl& e, json& img) {
  std::string uuid = str(img, "uuid"), name = e.label(img, "uuid"), type = str(img, "type");
  if (busy(img)) return detail(409, fmt::format("{} is busy ({})", name, str(img, "status")));
  if (type == "qcow2") return detail(409, fmt::format("{} is qcow2 already", name));
  if (type == "iso") return detail(409, fmt::format("{} is an ISO image - there is nothing to convert", name));
  std::string msg = fmt::format("Converting {}", name);
  e.job(uuid, {[&e, uuid, msg] {
                 if (json* i = Engine::Impl::find(e.images, "uuid", uuid)) {
                   (*i)["status"] = "converting";
                   e.emit("images", "convert", *i, "uuid", msg, "converting");
                 }
               },
               [&e, uuid, name] {
                 if (json* i = Engine::Impl::find(e.images, "uuid", uuid)) {
                   std::string p = str(*i, "path");
                   auto dot = p.rfind('.');
                   auto slash = p.rfind('/');
                   // Drops the ending only when the dot is in the file name: /a/disk.vmdk gives
                   // /a/disk.qcow2, and /a.b/disk gives /a.b/disk.qcow2.
                   if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.erase(dot);
                   (*i)["path"] = p + ".qcow2";
                   (*i)["type"] = "qcow2";
                   (*i)["status"] = "";
                   e.settleImageStatus(*i);
                   e.emit("images", "convert", *i, "uuid", fmt::format("{} is qcow2 now", name), str(*i, "status"));
                 }
               }});
  return ok(msg, {{"uuid", uuid}});
}

// The backups of an image: those the start state gave, else its last one.
std::vector<json> backupsOf(Engine::Impl& e, const json& img) {
  auto& t = transfers(e);
  // A list from the start state wins as a whole, even an empty one.
  if (auto it = t.backups.find(str(img, "uuid")); it != t.backups.end()) return it->second;
  std::vector<json> out;
  if (!str(img, "backup").empty() && !str(img, "btime").empty())
    out.push_back({{"increment", str(img, "backup")}, {"time", img["btime"]}, {"size", num(img, "backupsize")}});
  return out;
}

Reply restore(Engine::Impl& e, Request& req, json& img) {
  json body = json::parse(req.body, nullptr, false);
  std::string backup = body.is_object() && body.contains("backup") && body["backup"].is_string()
                           ? body["backup"].get<std::string>()
                           : "";
  if (backup.empty()) return validation({{"backup", "field required"}});
  std::string name = e.label(img, "uuid");
  bool found = false;
  // Looks in the same list that the backups route shows, so a caller can restore just what is
  // listed there.
  for (const auto& b : backupsOf(e, img)) found = found || str(b, "increment") == backup;
  if (!found) return detail(404, fmt::format("{} has no backup {}", name, backup));
  if (busy(img)) return detail(409, fmt::format("{} is busy ({})", name, str(img, "status")));
  // The restore makes a new image beside the old one, whose record is left untouched.
  json copy = img;
  std::string nm = uniqueName(e, str(img, "name") + "-restored");
  std::string cid = newUuid();
  copy["uuid"] = cid;
  copy["name"] = nm;
  std::string p = str(img, "path");
  // Keeps the directory and puts the new name after it: /a/disk.qcow2 with the name disk gives
  // /a/disk-restored.
  copy["path"] = p.substr(0, p.find_last_of('/') + 1) + nm;
  copy["status"] = "restoring";
  copy["domains"] = "";
  copy["domainnames"] = "";
  copy["created"] = nowSecs();
  std::string msg = fmt::format("Restoring {} from {}", name, backup);
  e.job(cid, {[&e, copy, msg] {
                // Until this step has run, the uuid given in the answer finds no image.
                e.images.push_back(copy);
                e.emit("images", "restore", copy, "uuid", msg, "restoring");
              },
              [&e, cid, nm] {
                if (json* i = Engine::Impl::find(e.images, "uuid", cid)) {
                  (*i)["status"] = "unused";
                  e.emit("images", "restore", *i, "uuid", fmt::format("{} is restored", nm), "unused");
                }
              }});
  return ok(msg, {{"uuid", cid}, {"name", nm}});
}

std::optional<Reply> routes(Engine::Impl& e, Request& req, const std::vector<std::string>& seg, Who& who) {
  if (seg.size() < 2 || seg[0] != "images") return std::nullopt;
  const std::string& m = req.method;
  // With two segments, upload and download concern no existing image, so they are handled before
  // the lookup by id; an image's own download has three.
  if (seg.size() == 2 && seg[1] == "upload") {
    if (m != "POST") return detail(405, "Method Not Allowed");
    return upload(e, req, who);
  }
  if (seg.size() == 2 && seg[1] == "download") {
    if (m != "POST") return detail(405, "Method Not Allowed");
    return fetch(e, req, who);
  }
  if (seg.size() != 3 || !in({"download", "convert", "backups", "restore"}, seg[2])) return std::nullopt;
  json* img = Engine::Impl::find(e.images, "uuid", seg[1]);
  // An image the caller may not see gets the same 404 as one that does not exist, so the answer
  // does not give it away.
  if (!img || !e.sees(who, *img)) return detail(404, fmt::format("No image with id {}", seg[1]));
  // Reading needs only sight of the image; the POST actions further down also need an account that
  // may write and a yes from mayChange().
  if (seg[2] == "download" || seg[2] == "backups") {
    if (m != "GET") return detail(405, "Method Not Allowed");
    if (seg[2] == "download") return download(e, *img);
    json list = backupsOf(e, *img);
    if (e.listShape() == "bare") return jsonReply(200, list);
    return jsonReply(200, json{{"items", list}});
  }
  if (m != "POST") return detail(405, "Method Not Allowed");
  if (who.readOnly) return detail(403, "This account is read-only");
  if (!e.mayChange(who, *img)) return detail(403, fmt::format("You may not act on {}", e.label(*img, "uuid")));
  if (seg[2] == "convert") return convert(e, *img);
  return restore(e, req, *img);
}

std::optional<Reply> control(Engine::Impl& e, Request& req, const std::string& sub) {
  if (sub != "transfer") return std::nullopt;
  auto& t = transfers(e);
  if (req.method == "POST") {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return detail(400, "the transfer settings are a JSON object");
    try {
      if (body.contains("mode")) {
        // Checked before it is stored, so an unknown mode leaves the old one in place. get()
        // throws on a wrong type, which ends in the 400 below.
        std::string mode = body["mode"].get<std::string>();
        if (mode != "store" && mode != "count") return detail(400, "mode is store or count");
        t.mode = mode;
      }
      if (body.contains("hash")) t.hash = body["hash"].get<bool>();
      if (body.contains("chunked")) t.chunked = body["chunked"].get<bool>();
      if (body.contains("cut_after")) t.cutAfter = body["cut_after"].get<std::int64_t>();
      if (body.contains("stall_at_cut")) t.stallAtCut = body["stall_at_cut"].get<bool>();
      if (body.contains("pace")) t.pace = body["pace"].get<std::uint64_t>();
    } catch (const std::exception& ex) {
      return detail(400, std::string("bad transfer settings: ") + ex.what());
    }
  } else if (req.method != "GET") {
    return detail(405, "Method Not Allowed");
  }
  // A POST comes through here too, so it answers with the settings as they now stand.
  return jsonReply(200, json{{"mode", t.mode},
                             {"hash", t.hash},
                             {"chunked", t.chunked},
                             {"cut_after", t.cutAfter},
                             {"stall_at_cut", t.stallAtCut},
                             {"pace", t.pace},
                             {"uploads", t.uploads}});
}

std::string load(Engine::Impl& e, const json& st) {
  auto it = st.find("image_backups");
  if (it == st.end() || it->is_null()) return "";
  if (!it->is_object()) return "\"image_backups\" must be an object of lists";
  auto& t = transfers(e);
  for (const auto& [uuid, list] : it->items()) {
    if (!list.is_array()) return "\"image_backups\" must be an object of lists";
    t.backups[uuid] = list.get<std::vector<json>>();
  }
  return "";
}

// The sink and the api belong together: upload() relies on the sink that uploadSink() made for the
// same request.
const bool registered = [] {
  Area a;
  a.name = "images_transfer";
  a.api = routes;
  a.control = control;
  a.sink = uploadSink;
  a.load = load;
  return addArea(std::move(a));
}();

}  // namespace

}  // namespace sim
