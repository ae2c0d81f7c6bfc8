// `vorn api METHOD PATH`: one request to the engine's API, as it is.
#include <nlohmann/json.hpp>

#include "cmd/commands.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "resource/session.hpp"
#include "ui/json_out.hpp"

namespace vorn::cmd {

namespace {

// Turns a method, a path and an optional body into one engine request and prints the answer as
// JSON. The body text comes from the -d flag, a file or standard input, and must parse as JSON
// before a client is made. The flag's text lives in a static that the parser writes and the Run
// handler reads. Completion offers methods for the first argument and file names after an @ in the
// flag.
const char* kApiLong =
    "Sends one request to the engine's API, signed in as you, and prints the answer.\n"
    "PATH is under the API, so /servers means /api/v1/servers. A body is JSON,\n"
    "given with -d: the text itself, -d @file for a file's content, or -d - for\n"
    "standard input.\n"
    "\n"
    "What there is to ask is listed in the engine's own API reference, under the\n"
    "API tab of its web UI.\n"
    "\n"
    "Examples:\n"
    "  vorn api get /servers\n"
    "  vorn api post /networks/NETWORK-ID/activate\n"
    "  vorn api put /servers/VM-ID -d '{\"notes\": \"rebuilt in May\"}'";

// The largest body read from a file or standard input.
constexpr size_t kBodyLimit = size_t{256} << 20;

// Reads in pieces of up to 64 KiB until a read returns 0, which marks the end of input.
Result<std::string> readStdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    VORN_ASSIGN(size_t n, platform::Read(0, buf, sizeof buf));
    if (n == 0) return data;
    // Checked before the piece is added, so data never grows past the limit; exactly 256 MiB is
    // still accepted.
    if (data.size() + n > kBodyLimit) return Error::New("the body on standard input is larger than 256 MiB");
    data.append(buf, n);
  }
}

// The text of the body as -d gives it.
Result<std::string> bodyText(const std::string& data) {
  if (data == "-") return readStdin();
  // Looking at the first character needs text that is not empty, which apiRequest makes sure of
  // through hasBody.
  if (data[0] == '@') return platform::ReadRegularFile(data.substr(1), kBodyLimit);
  return data;
}

Error apiRequest(cli::Command& cmd, const std::vector<std::string>& args, const std::string& data) {
  std::string method = args[0];
  // The cast to unsigned char matters because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (method != "GET" && method != "PUT" && method != "POST" && method != "PATCH" && method != "DELETE") {
    return Error::Format("{} is not a method this sends (get, post, put, patch, delete)", args[0]);
  }
  nlohmann::json body;
  const bool hasBody = !data.empty();
  if (hasBody) {
    // Reading and parsing come before the request, so a missing file or malformed JSON ends the
    // command with nothing sent.
    VORN_ASSIGN(std::string text, bodyText(data));
    VORN_ASSIGN(body, ParseJSON(text, "the body"));
  }
  api::Client c = client();
  ContextPtr ctx = cmd.Ctx();
  // Without -d, body is a JSON null, so a null pointer is passed to say there is no body at all.
  VORN_ASSIGN(std::string answer, c.Do(ctx, method, args[1], hasBody ? &body : nullptr));
  return printRawJSON(answer);
}

}  // namespace

void addApiCommand(cli::Command& root) {
  // Static because the flag keeps its address after this function returns, and the handler below
  // uses it without a capture.
  static std::string data;
  cli::Command* c = root.Add("api METHOD PATH", "Make a request to the engine's API directly");
  c->Long = kApiLong;
  c->Args = cli::ExactArgs(2);
  c->String(&data, "data", "d", "", "JSON body: the text itself, @file, or - for stdin").complete =
      [](cli::Command&, const std::string& toComplete) {
        // @ and a file name: the body comes from that file.
        cli::Candidates out;
        if (toComplete.empty() || toComplete[0] != '@') return out;
        for (const auto& path : platform::PathsStartingWith(toComplete.substr(1))) {
          // The candidate replaces the whole typed word, so the @ cut off for the file lookup is
          // put back.
          out.push_back("@" + path);
          // After a directory no space follows, so that the user can go on typing the path inside
          // it.
          if (path.back() == '/') cli::CompleteNoSpace();
        }
        return out;
      };
  c->ValidArgs = [](cli::Command&, const std::vector<std::string>& args, const std::string& toComplete) {
    cli::Candidates out;
    // Only the method is completed; the path has no candidates.
    if (!args.empty()) return out;
    for (const char* m : {"get", "post", "put", "patch", "delete"}) {
      if (StartsWith(m, toComplete)) out.push_back(m);
    }
    return out;
  };
  c->Run = [](cli::Command& cmd, const std::vector<std::string>& args) { return apiRequest(cmd, args, data); };
}

}  // namespace vorn::cmd
