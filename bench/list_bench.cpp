// How long listing a saved list answer takes in process, without start-up
// or the network: `vms ls` as a table and as JSON, written to nowhere.
//
//   list_bench ANSWER.json [ROUNDS] [table|json]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "resource/listing.hpp"
#include "resource/resource.hpp"
#include "ui/console.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: list_bench ANSWER.json [ROUNDS] [table|json]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  const std::string only = argc > 3 ? argv[3] : "";

  using Clock = std::chrono::steady_clock;
  for (bool json : {false, true}) {
    if (!only.empty() && only != (json ? "json" : "table")) continue;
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
      if (vorn::Error e = vorn::cmd::writeListing(vorn::cmd::vmsRow, body, q, sink)) {
        std::fprintf(stderr, "%s\n", e.Text().c_str());
        return 1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-5s %zu KB in, %zu KB out: median %.2f ms, best %.2f ms (%d rounds)\n", json ? "json" : "table",
                body.size() / 1024, written / 1024, ms[ms.size() / 2], ms[0], rounds);
  }
  return 0;
}
