// How long building the command tree takes: the whole tree, and the trees
// command lines build (one branch, or the top-level entries alone).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/root.hpp"

namespace {

template <class Build>
double perBuild(int rounds, Build build) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) build();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

}  // namespace

int main() {
  const int rounds = 2000;
  size_t commands = 0;
  double us = perBuild(rounds, [&] { commands = vorn::cmd::buildTree()->Commands().size(); });
  std::printf("command tree: %zu top-level commands, %.1f us per build (%d rounds)\n", commands, us, rounds);
  for (const std::vector<std::string>& line :
       {std::vector<std::string>{"version"}, {"context", "ls"}, {"vms", "ls"}, {"--help"}, {"__complete", "v"}}) {
    std::string text;
    for (const auto& w : line) text += " " + w;
    us = perBuild(rounds, [&] { commands = vorn::cmd::buildTreeFor(line)->Commands().size(); });
    std::printf("tree for 'vorn%s': %zu top-level commands, %.1f us per build\n", text.c_str(), commands, us);
  }
  return 0;
}
