// How long building the whole command tree takes.
#include <chrono>
#include <cstdio>

#include "shell/root.hpp"

int main() {
  using Clock = std::chrono::steady_clock;
  const int rounds = 2000;
  size_t commands = 0;
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto tree = vorn::cmd::buildTree();
    commands = tree->Commands().size();
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  std::printf("command tree: %zu top-level commands, %.1f us per build (%d rounds)\n", commands, us, rounds);
  return 0;
}
