// How long listing a saved list answer takes in process, without start-up
// or the network: `vms ls` as a table and as JSON, written to nowhere; the
// answer read whole, or fed in pieces of 128 KiB and let go of as it is
// read, as it is when it comes from the engine; and the scan alone (the
// reading thread's own share: the records and the values of a table's keys
// found, fed in pieces where they lie, nothing kept or copied).
//
//   list_bench ANSWER.json [ROUNDS] [table|json|fed-table|fed-json|scan]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/list.hpp"
#include "resource/listing.hpp"
#include "resource/resource.hpp"
#include "ui/console.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: list_bench ANSWER.json [ROUNDS] [table|json|fed-table|fed-json|scan]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  const std::string only = argc > 3 ? argv[3] : "";

  using Clock = std::chrono::steady_clock;
  constexpr size_t kPiece = 128 << 10;
  for (const char* mode : {"table", "json", "fed-table", "fed-json", "scan"}) {
    if (!only.empty() && only != mode) continue;
    const std::string m = mode;
    const bool json = m.ends_with("json"), fed = m.starts_with("fed");
    vorn::cmd::ListingQuery q;
    q.json = json;
    size_t written = 0;
    const vorn::cmd::OutSink sink = [&](std::string_view text) {
      written += text.size();
      return vorn::Error{};
    };
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
      written = 0;
      auto start = Clock::now();
      vorn::Error e;
      if (m == "scan") {
        const std::vector<std::string> keys{"name",    "status", "vcpu", "memory", "internalip",
                                            "macname", "os",     "user", "uuid"};
        size_t seen = 0;
        vorn::api::ListScanner scanner(keys, [&](std::string_view raw, const std::string_view* values) {
          seen += raw.size() + values[0].size();
          return true;
        });
        // Views of the answer where it lies: no copy is timed.
        const std::string_view all(body);
        size_t from = 0;
        for (size_t at = kPiece; at < body.size(); at += kPiece)
          from += scanner.FeedAndLetGo(all.substr(from, at - from));
        if (!scanner.Finish(all.substr(from))) e = vorn::Error::New("not a list");
        written = seen;
      } else if (fed) {
        vorn::cmd::Listing pass(vorn::cmd::vmsRow, q, sink);
        std::string in;
        for (size_t at = 0; at < body.size(); at += kPiece) {
          in.append(body, at, kPiece);
          in.erase(0, pass.Feed(in, body.size()));
        }
        e = pass.Write(in, nullptr);
      } else {
        e = vorn::cmd::writeListing(vorn::cmd::vmsRow, body, q, sink);
      }
      if (e) {
        std::fprintf(stderr, "%s\n", e.Text().c_str());
        return 1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-9s %zu KB in, %zu KB out: median %.2f ms, best %.2f ms (%d rounds)\n", mode, body.size() / 1024,
                written / 1024, ms[ms.size() / 2], ms[0], rounds);
  }
  return 0;
}
