// How long Tab takes in the interactive session: command names and flags
// completed in process for every command of the whole tree (no engine).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/line_editor.hpp"
#include "shell/complete.hpp"
#include "shell/root.hpp"

namespace {

// Every command's words from the root: "", "vms", "vms start", ...
void paths(const vorn::cli::Command& cmd, const std::string& prefix, std::vector<std::string>& out) {
  out.push_back(prefix);
  for (const auto& c : cmd.Commands()) {
    if (!c->Hidden) paths(*c, prefix.empty() ? c->Name() : prefix + " " + c->Name(), out);
  }
}

}  // namespace

int main() {
  // No settings: nothing is signed in, so nothing asks an engine.
  auto dir = std::filesystem::temp_directory_path() / "vorn-complete-bench";
  std::filesystem::create_directories(dir);
  ::setenv("VORN_CONFIG_DIR", dir.c_str(), 1);

  vorn::cli::Command& root = vorn::cmd::rootCommand();
  std::vector<std::string> lines;
  std::vector<std::string> commands;
  paths(root, "", commands);
  for (const auto& p : commands) {
    std::string base = p.empty() ? "" : p + " ";
    lines.push_back(base);                // the names below it
    lines.push_back(base + "s");          // names starting so
    lines.push_back(base + "-");          // every flag
    lines.push_back(base + "--o");        // flags starting so
    lines.push_back(base + "--output ");  // a flag's value
  }

  using Clock = std::chrono::steady_clock;
  vorn::cmd::treeCompleter completer{&root, nullptr};
  const int rounds = 20;
  std::vector<double> each;
  size_t offered = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& l : lines) {
      std::u32string chars = vorn::platform::DecodeUtf8(l);
      auto start = Clock::now();
      vorn::platform::Completions c = completer.Do(chars, chars.size());
      each.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      offered += c.items.size();
    }
  }
  std::sort(each.begin(), each.end());
  double total = 0;
  for (double v : each) total += v;
  std::printf("tab over the whole tree: %zu commands, %zu lines x %d rounds, %zu candidates\n", commands.size(),
              lines.size(), rounds, offered / rounds);
  std::printf("per Tab: mean %.1f us, median %.1f us, p99 %.1f us, max %.1f us\n", total / each.size(),
              each[each.size() / 2], each[each.size() * 99 / 100], each.back());
  std::filesystem::remove_all(dir);
  return 0;
}
