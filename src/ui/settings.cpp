/*
 * Keeps one process-wide set of terminal options and the current command tree, which callers reach
 * through these functions.
 */
#include "ui/settings.hpp"

namespace vorn::cmd {

namespace {

TerminalOptions gOptions;
// Not owned: the tree must outlive every runningContext call, unless null is set first.
const cli::Command* gTree = nullptr;

}  // namespace

TerminalOptions& terminalOptions() {
  return gOptions;
}

bool jsonOutput() {
  return gOptions.output == "json";
}

void setRunningTree(const cli::Command* root) {
  gTree = root;
}

ContextPtr runningContext() {
  return gTree ? gTree->Ctx() : Context::Background();
}

}  // namespace vorn::cmd
