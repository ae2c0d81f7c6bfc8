// The images group's transfer commands: upload and download stream a file
// in constant memory with a counter; fetch, convert, backups and restore ask
// the engine to move image data itself. Also the images' change of size and
// storage pool.
#include "cmd/images.hpp"

#include <charconv>
#include <chrono>
#include <climits>
#include <memory>
#include <vector>

#include "api/query.hpp"
#include "cmd/commands.hpp"
#include "cmd/create.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "resource/naming.hpp"
#include "resource/resource.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/json_out.hpp"
#include "ui/settings.hpp"
#include "ui/shown.hpp"
#include "ui/table.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

using api::Str;

namespace {

// How much of a transfer is held in memory at a time.
constexpr size_t kChunk = 256 * 1024;
// The longest answer to an upload that is read.
constexpr size_t kAnswerLimit = 1 << 20;

// Used twice in downloadTarget: when the engine's path yields no usable name, and when the target
// comes out empty or as ".".
const char* kNoFileName = "no file name to write to - say one with --to";

// The whole text must be the number: "12" gives 12, while "", "12G", " 12" and "+12" fail, and so
// does a number too large for the type. A minus sign is accepted, so callers that need a positive
// number test for it themselves.
Result<long long> wholeNumber(std::string_view text) {
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return Error::New("not a whole number");
  return n;
}

// The last element of a local path.
std::string localBaseName(const std::string& path) {
  // "./disk.qcow2" gives "disk.qcow2", and a path without a slash is returned whole.
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Shared by the test before a download and by the failed commit after it, so both say the same.
Error alreadyThere(const std::string& target) {
  return Error::Format("{} is already there - move it, or say another with --to", target);
}

// Resolves the one image a command names.
Result<Record> oneImage(const ContextPtr& ctx, api::Client& c, const std::string& word) {
  // front() needs at least one record, so this relies on findAll returning an error, not an empty
  // list, when the word matches nothing.
  VORN_ASSIGN(Records found, imagesRow->findAll(ctx, c, {word}));
  return found.front();
}

// Only the ID is escaped. The tail is appended as it is and must bring its own leading slash.
std::string imagePath(const Record& img, std::string_view tail = "") {
  return "/images/" + esc(imagesRow->id(img)) + std::string(tail);
}

// Completion of one image name, for commands that take exactly one.
cli::CompleteFn oneName() {
  // Once one name is on the line nothing more is offered, because these commands refuse a second
  // one.
  return [](cli::Command& cmd, const std::vector<std::string>& args, const std::string& word) {
    if (!args.empty()) return cli::Candidates{};
    return imagesRow->complete(cmd, args, word);
  };
}

// ---- upload ---------------------------------------------------------------

// The --name and --pool of the commands that make an image.
struct newImageOptions {
  // Left empty, upload puts the local file's name here and fetch leaves the field out of its
  // request.
  std::string name;
  long long pool = 0;
};

// The flags point into the returned object, so the caller has to keep it, as the Run lambdas do by
// capturing it.
std::shared_ptr<newImageOptions> addNewImageFlags(cli::Command& cmd, const std::string& nameHelp) {
  auto o = std::make_shared<newImageOptions>();
  cmd.String(&o->name, "name", "", "", nameHelp);
  cmd.Int(&o->pool, "pool", "", 0, "which storage pool to put it on").complete =
      [](cli::Command& c, const std::string&) { return poolCandidates(c); };
  return o;
}

// Streams the file as the request body. The client pulls from `body`, which pulls from the
// counter, which pulls from exactly, so the file is never held in memory whole.
Error runUpload(cli::Command& cmd, const std::string& file, const newImageOptions& o) {
  VORN_ASSIGN(auto in, platform::InputFile::Open(file));
  if (in->Directory()) return Error::Format("{} is a directory", file);
  // The length is announced before the first byte is sent, which a pipe or a device cannot
  // promise. Directories are caught above only to give them a message of their own.
  if (!in->Regular()) return Error::Format("{} is not a regular file", file);
  // Taken once and used for the Content-Length, the counter and the limit in exactly, so the three
  // cannot disagree if the file changes.
  const long long size = in->Size();
  const std::string name = o.name.empty() ? localBaseName(file) : o.name;
  // The name and pool travel in the query because the body is nothing but the file's bytes.
  const std::string query = "filename=" + api::QueryEscape(name) + "&storagepool=" + std::to_string(o.pool);

  progress counter(exactly(*in, size, file), "Uploading " + name, size, stderrIsTTY());
  // Keeps the file's own error while the client is busy sending. It is captured by reference and
  // looked at after the call.
  Error readErr;
  api::BodySource body = [&](char* buf, size_t n) -> Result<size_t> {
    auto r = counter.Read(buf, n);
    if (!r.Ok()) readErr = r.Err();
    return r;
  };

  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  auto res = c.Raw(ctx, "POST", "/images/upload?" + query, body,
                   {{"Content-Type", {"application/octet-stream"}}, {"Content-Length", {std::to_string(size)}}});
  // Ends the counter's display before any error or result is printed.
  counter.finish();
  if (readErr) return readErr;  // the file's own failure, not the transfer's wording of it
  if (!res.Ok()) return res.Err();
  auto answer = res.Take();
  std::string text;
  std::vector<char> buf(16384);
  for (;;) {
    VORN_ASSIGN(size_t n, answer->Read(buf.data(), buf.size()));
    if (n == 0) break;
    // Tested before the piece is appended, so the text never grows past 1 MiB however long the
    // engine goes on.
    if (text.size() + n > kAnswerLimit) return Error::New("the engine's answer to the upload is too long");
    text.append(buf.data(), n);
  }
  answer->Close();
  return created(text, "image", name);
}

// ---- download -------------------------------------------------------------

Error runDownload(cli::Command& cmd, const std::string& word, const std::string& to) {
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(Record img, oneImage(ctx, c, word));
  // Changed tells --to "" from no --to at all: the first is refused for want of a name, the second
  // falls back to the image's own file name.
  VORN_ASSIGN(std::string target, downloadTarget(to, cmd.Changed("to"), Str(img, "path")));
  // Saves a transfer that could not be kept. It is not the last word, as a file may appear
  // meanwhile; the commit reports that case.
  if (platform::Exists(target)) return alreadyThere(target);

  // Written beside the target under a name of its own, and given the
  // target's name only when the whole body is in; removed on any other way
  // out.
  VORN_ASSIGN(auto part, platform::PartFile::Create(target, 0644));
  // Requested only after the part file has been made, so a directory that cannot be written to
  // fails before any data is sent.
  VORN_ASSIGN(auto answer, c.Raw(ctx, "GET", imagePath(img, "/download"), nullptr, {}));
  // -1 stands for a length that is not known: the header is missing, is not a number or is
  // negative. The comparison after the loop is then skipped.
  long long total = -1;
  if (std::string cl = answer->Header("Content-Length"); !cl.empty()) {
    auto n = wholeNumber(cl);
    if (n.Ok() && *n >= 0) total = *n;
  }
  progress counter([&](char* buf, size_t n) { return answer->Read(buf, n); }, "Downloading " + imagesRow->label(img),
                   total, stderrIsTTY());
  Error err;
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = counter.Read(buf.data(), buf.size());
    if (!n.Ok()) {
      err = n.Err();
      break;
    }
    if (*n == 0) break;
    // The assignment is meant: the error is kept and tested in one step, and a failed write, such
    // as on a full disk, ends the loop.
    if ((err = part->Write(buf.data(), *n))) break;
  }
  counter.finish();
  answer->Close();
  // A body that stops early can look like a normal end, so the count is compared with the
  // announced length: 600 bytes read of 1000 is an error and the file is not kept.
  if (!err && total >= 0 && counter.done() != total) {
    err = Error::Format("the answer ended after {} of {} bytes", counter.done(), total);
  }
  // Runs only after a complete body. Its own failure falls through to the cleanup below, like one
  // from reading or writing.
  if (!err) err = part->Commit();
  if (err) {
    part->Discard();
    // Someone created the target during the transfer, so the answer is the same as from the test
    // at the start, not a failed download.
    if (err.Is(platform::ErrExists)) return alreadyThere(target);
    return Error::Wrapf(err, "the download did not finish: ");
  }
  out(fmt::format("Saved {} to {}\n", Visible(Str(img, "name")), Visible(target)));
  return {};
}

// ---- the engine's own moves -----------------------------------------------

Error runFetch(cli::Command& cmd, const std::string& url, const newImageOptions& o) {
  // The engine does the transfer itself, so this returns once the request is accepted and does not
  // see how the fetch ends.
  api::json body = {{"url", url}, {"storagepool", o.pool}};
  // Left out when empty, so the engine takes the name from the address.
  if (!o.name.empty()) body["name"] = o.name;
  api::Client c = client();
  VORN_ASSIGN(std::string answer, c.Post(cmd.Ctx(), "/images/download", &body));
  if (jsonOutput()) return printRawJSON(answer);
  out(orElse(message(answer), "Fetching it - it appears in 'vorn images ls' when it is done") + "\n");
  return {};
}

Error runConvert(cli::Command& cmd, const std::vector<std::string>& words) {
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  // All the words are resolved before the first conversion is asked for, so an error in finding
  // them stops the command with nothing started.
  VORN_ASSIGN(Records recs, imagesRow->findAll(ctx, c, words));
  return imagesRow->each(ctx, recs, [&](const Record& img) -> Result<std::string> {
    // Only success or failure matters here; the line shown is made from the record, not from the
    // answer.
    VORN_TRY(c.Post(ctx, imagePath(img, "/convert")).Err());
    return "Converting " + Str(img, "name");
  });
}

Error runBackups(cli::Command& cmd, const std::string& word) {
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(Record img, oneImage(ctx, c, word));
  VORN_ASSIGN(Records all, c.List(ctx, imagePath(img, "/backups")));
  // JSON carries every record as the engine gave it, including those the table below leaves out.
  if (jsonOutput()) return printJSON(api::json(std::move(all)));
  Table t = NewTable({"BACKUP", "TAKEN"});
  for (const auto& b : all) {
    std::string increment = Str(b, "increment");
    // The increment is what --backup takes, so a record without one could not be restored and is
    // not listed.
    if (increment.empty()) continue;
    std::string time = Str(b, "time");
    // A time that `when` turns into nothing is shown as the engine wrote it, and a dash appears
    // only if that is empty too.
    t.Row({dash(increment), dash(orElse(when(time), time))});
  }
  if (t.Size() == 0) {
    // Goes to standard error, so standard output stays empty for a script that counts lines.
    errOut("There are no backups of " + Visible(Str(img, "name")) + ".\n");
    return {};
  }
  return t.Flush();
}

// The backups of the image named on the line, newest last, as --backup takes them.
cli::Candidates backupCandidates(cli::Command& cmd) {
  // The image is already on the line as the first argument. Every failure here gives an empty
  // list, since an error message would land in the middle of what the user is typing.
  const std::vector<std::string>& args = cli::CompletionArgs();
  // Without an image name there is nothing to ask about, and without a valid session no request is
  // tried.
  if (args.empty() || !current().SessionValid()) return {};
  // One limit of three seconds covers both requests, so a slow engine does not hold up the shell
  // for long.
  ContextPtr ctx = cmd.Ctx()->WithTimeout(std::chrono::seconds(3));
  api::Client c = client();
  Result<Record> img = oneImage(ctx, c, args[0]);
  if (!img.Ok()) return {};
  Result<Records> all = c.List(ctx, imagePath(*img, "/backups"));
  if (!all.Ok()) return {};
  cli::Candidates out;
  for (const auto& b : *all) {
    const std::string increment = Visible(Str(b, "increment")), time = Str(b, "time");
    if (increment.empty()) continue;
    const std::string taken = Visible(orElse(when(time), time));
    // The tab parts the value from its description, and only the part before it is the backup's
    // name.
    out.push_back(taken.empty() ? increment : increment + "\ttaken " + taken);
  }
  return out;
}

Error runRestore(cli::Command& cmd, const std::string& word, const std::string& backup) {
  // The flag is registered with an empty default and the argument count does not cover it, so its
  // absence is caught here, before any request.
  if (backup.empty()) return Error::New("which backup? --backup is one from 'vorn images backups'");
  ContextPtr ctx = cmd.Ctx();
  api::Client c = client();
  VORN_ASSIGN(Record img, oneImage(ctx, c, word));
  api::json body = {{"backup", backup}};
  VORN_TRY(c.Post(ctx, imagePath(img, "/restore"), &body).Err());
  // Visible runs over the finished line because both the image's name and the backup's may hold
  // control characters.
  out(Visible(fmt::format("Restoring {} from {}", Str(img, "name"), backup)) + "\n");
  return {};
}

// ---- the commands -----------------------------------------------------------

std::unique_ptr<cli::Command> uploadCommand() {
  auto cmd = std::make_unique<cli::Command>("upload FILE", "Send an image file from this machine to the engine");
  cmd->Long =
      "Uploads an image file (qcow2, raw, vmdk, vdi, vhd, or an ISO) and registers it\n"
      "as an image of the account's.\n"
      "\n"
      "Examples:\n"
      "  vorn images upload ./disk.qcow2\n"
      "  vorn images upload ~/Downloads/setup.iso --name setup-cd\n"
      "  vorn images upload ./data.raw --pool 1 --name data-disk";
  cmd->Args = cli::ExactArgs(1);
  // The argument is a local file, so completion is handed to the shell's own file names and no
  // candidates come from here.
  cmd->ValidArgs = [](cli::Command&, const std::vector<std::string>&, const std::string&) {
    cli::CompleteFiles();
    return cli::Candidates{};
  };
  auto o = addNewImageFlags(*cmd, "what to call the file on the engine (its own name if left out)");
  cmd->Run = [o](cli::Command& self, const std::vector<std::string>& args) { return runUpload(self, args[0], *o); };
  return cmd;
}

std::unique_ptr<cli::Command> downloadCommand() {
  auto cmd = std::make_unique<cli::Command>("download NAME", "Copy an image from the engine to this machine");
  cmd->Long =
      "Writes an image's file to the image's own file name in the current directory,\n"
      "unless --to says where. It never overwrites a file that is already there.";
  cmd->Args = cli::ExactArgs(1);
  auto to = std::make_shared<std::string>();
  cmd->String(to.get(), "to", "", "", "the file, or the directory, to write it to").files = true;
  cmd->Run = [to](cli::Command& self, const std::vector<std::string>& args) { return runDownload(self, args[0], *to); };
  cmd->ValidArgs = oneName();
  return cmd;
}

std::unique_ptr<cli::Command> fetchCommand() {
  auto cmd = std::make_unique<cli::Command>("fetch URL", "Have the engine fetch an image from the web");
  cmd->Long =
      "Tells the engine to download an image file (a cloud image, an installer ISO)\n"
      "from a web address, plain or secure. The engine itself must be able to reach it.";
  cmd->Args = cli::ExactArgs(1);
  auto o = addNewImageFlags(*cmd, "what to call the file (the address's own name if left out)");
  cmd->Run = [o](cli::Command& self, const std::vector<std::string>& args) { return runFetch(self, args[0], *o); };
  return cmd;
}

std::unique_ptr<cli::Command> convertCommand() {
  auto cmd = std::make_unique<cli::Command>("convert NAME...", "Convert images to qcow2, the engine's own format");
  cmd->Args = cli::MinimumArgs(1);
  cmd->Run = [](cli::Command& self, const std::vector<std::string>& args) { return runConvert(self, args); };
  // Takes any number of names, so it calls the completion directly and not through oneName, which
  // stops after the first.
  cmd->ValidArgs = [](cli::Command& self, const std::vector<std::string>& args, const std::string& word) {
    return imagesRow->complete(self, args, word);
  };
  return cmd;
}

std::unique_ptr<cli::Command> backupsCommand() {
  auto cmd = std::make_unique<cli::Command>("backups NAME", "List the backups there are of an image");
  cmd->Args = cli::ExactArgs(1);
  cmd->Run = [](cli::Command& self, const std::vector<std::string>& args) { return runBackups(self, args[0]); };
  cmd->ValidArgs = oneName();
  return cmd;
}

std::unique_ptr<cli::Command> restoreCommand() {
  auto cmd =
      std::make_unique<cli::Command>("restore NAME --backup BACKUP", "Bring an image back from one of its backups");
  cmd->Long =
      "Restores a backup of an image beside it, as a new image; the image itself stays\n"
      "as it is. 'vorn images backups NAME' lists the backups there are.";
  cmd->Args = cli::ExactArgs(1);
  auto backup = std::make_shared<std::string>();
  cmd->String(backup.get(), "backup", "", "", "which backup to restore").complete =
      [](cli::Command& c, const std::string&) { return backupCandidates(c); };
  cmd->Run = [backup](cli::Command& self, const std::vector<std::string>& args) {
    return runRestore(self, args[0], *backup);
  };
  cmd->ValidArgs = oneName();
  return cmd;
}

}  // namespace

// Makes a reader that gives precisely `size` bytes or fails. With size 10 and a buffer of 4 it
// returns 4, 4, 2 and then 0. The file is captured by reference and must outlive the reader.
progress::Reader exactly(platform::InputFile& in, long long size, const std::string& shown) {
  // Shared, so that copies of the reader go on from the same count; a plain captured number would
  // be counted separately in each copy.
  auto sent = std::make_shared<long long>(0);
  return [&in, size, shown, sent](char* buf, size_t n) -> Result<size_t> {
    const long long left = size - *sent;
    // Also the way out for an empty file, which ends here on the first call.
    if (left <= 0) return size_t{0};
    // Never asks for more than is left: with a buffer of 16384 and 100 bytes to go it reads 100,
    // so the body cannot exceed the announced length.
    VORN_ASSIGN(size_t got, in.Read(buf, static_cast<size_t>(std::min<long long>(static_cast<long long>(n), left))));
    // The file ended before its announced size, so it was cut short meanwhile. Returning 0 here
    // would pass as a normal end.
    if (got == 0) return Error::Format("{} changed while it was sent", shown);
    *sent += static_cast<long long>(got);
    if (*sent == size) {
      // The last piece: a file that grew meanwhile would be cut here.
      char more;
      // Tries for one byte past the end. If there is one, the error replaces the last piece, which
      // is then not handed on, so the engine does not receive a body of full length that is only
      // part of the file.
      VORN_ASSIGN(size_t extra, in.Read(&more, 1));
      if (extra > 0) return Error::Format("{} changed while it was sent", shown);
    }
    return got;
  };
}

// ---- names and targets --------------------------------------------------------

std::optional<std::string> fileNameOf(std::string_view path) {
  // Both kinds of slash count, whatever system this runs on: "/pool/a.iso" and "C:\img\a.iso" both
  // give "a.iso".
  size_t cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // A path ending in a slash leaves an empty name, and "." and ".." are directories, so none of
  // them can name a file.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Read as unsigned, so the bytes of UTF-8 letters stay above 0x7f; as signed values they would
  // be negative and fail the test as control characters.
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7f) return std::nullopt;
  }
  return std::string(name);
}

Result<std::string> downloadTarget(const std::string& to, bool toGiven, std::string_view enginePath) {
  std::optional<std::string> own = fileNameOf(enginePath);
  // An existing directory receives the image's own name; any other --to is taken as the file
  // itself. For "/pool/a.iso", both "isos" and "isos/" give "isos/a.iso" if that directory exists,
  // while "b.iso" stays "b.iso".
  const bool intoDir = toGiven && !to.empty() && platform::IsDir(to);
  std::string target;
  if (toGiven && !intoDir) {
    target = to;
  } else {
    // A missing name matters only on this branch: with a full file name in --to the engine's path
    // is not needed.
    if (!own) return Error::New(kNoFileName);
    // A name the engine chose that starts with "." would be a hidden file
    // (.bashrc, .profile): written only when the user names it.
    if (own->starts_with(".")) {
      return Error::Format("the engine names the file {} - a hidden file is written only when --to names it",
                           Visible(*own));
    }
    target = intoDir ? (EndsWith(to, "/") ? to : to + "/") + *own : *own;
  }
  // Catches what the first branch lets through, such as --to "".
  if (target.empty() || target == ".") return Error::New(kNoFileName);
  return target;
}

// ---- size and pool ------------------------------------------------------------

Result<long long> sizeBytes(std::string_view gb) {
  auto n = wholeNumber(gb);
  // The bytes must fit a signed 64-bit number.
  if (!n.Ok() || *n <= 0 || *n > (LLONG_MAX >> 30)) return Error::New("size is a whole number of GB");
  // A shift by 30 multiplies by 1073741824, so 20 gives 21474836480. The largest number let
  // through is 8589934591.
  return *n << 30;
}

Result<long long> poolNumber(std::string_view text) {
  auto n = wholeNumber(text);
  // Replaces the plain "not a whole number" with a message that says where the numbers are listed.
  if (!n.Ok()) return Error::New("pool is a storage pool's number - see 'vorn images pools'");
  return *n;
}

// Checks the two values and drops the results; imageChange parses them again when it sends them.
// Changes under other keys pass unchecked.
Error imageGuard(cli::Command&, const Changes& changes) {
  if (auto it = changes.find("virtualsize"); it != changes.end()) VORN_TRY(sizeBytes(it->second).Err());
  if (auto it = changes.find("storagepool"); it != changes.end()) VORN_TRY(poolNumber(it->second).Err());
  return {};
}

// Spreads one set of changes over up to three requests: the ordinary fields, then the size, then
// the pool. It returns the answer to the last one sent, or an empty text when there was nothing to
// change.
Result<std::string> imageChange(const ContextPtr& ctx, api::Client& c, const Record& image, const Changes& changes) {
  // Empty means the user did not ask for that change, which differs from a pool numbered 0.
  std::optional<long long> size, pool;
  api::json rest = api::json::object();
  for (const auto& [key, value] : changes) {
    if (key == "virtualsize") {
      // Parsed inside the loop, so a bad value ends the function before the first request goes
      // out.
      VORN_ASSIGN(size, sizeBytes(value));
    } else if (key == "storagepool") {
      VORN_ASSIGN(pool, poolNumber(value));
    } else {
      rest[key] = value;
    }
  }
  const std::string path = imagePath(image);
  std::string answer;
  // Each request returns on failure, so the later ones are not sent. What earlier ones changed
  // stays changed.
  if (!rest.empty()) {
    VORN_ASSIGN(answer, c.Put(ctx, path, &rest));
  }
  // Growing and moving each go in a request of their own, in this order.
  if (size) {
    api::json body = {{"virtualsize", *size}};
    VORN_ASSIGN(answer, c.Put(ctx, path, &body));
  }
  if (pool) {
    api::json body = {{"storagepool", *pool}};
    VORN_ASSIGN(answer, c.Put(ctx, path, &body));
  }
  return answer;
}

void addImageCommands(cli::Command& root) {
  // Both hooks are set before rebuildSet is called, so it finds them in place.
  imagesRow->guard = imageGuard;
  imagesRow->change = imageChange;
  rebuildSet(root, imagesRow);
  // Looks up the images group to attach to, so the group must already be under the root when this
  // runs.
  cli::Command& group = findCommand(root, imagesRow->use);
  group.AddCommand(convertCommand());
  group.AddCommand(backupsCommand());
  group.AddCommand(restoreCommand());
  group.AddCommand(fetchCommand());
  group.AddCommand(uploadCommand());
  group.AddCommand(downloadCommand());
}

}  // namespace vorn::cmd
