// The tree a command line builds: only the branch it names, and that branch
// the same as in the whole tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command.hpp"
#include "shell/root.hpp"

using namespace vorn;

namespace {

// All a command and those below it show or do, as text: two branches that
// read the same parse, run, help and complete alike.
std::string describe(const cli::Command& c) {
  std::string out = c.Help();
  out += "\nuse=" + c.Use + " args=" + std::to_string(c.Args.min) + ".." + std::to_string(c.Args.max);
  out += std::string(" hidden=") + (c.Hidden ? "1" : "0") + " raw=" + (c.DisableFlagParsing ? "1" : "0");
  out += std::string(" run=") + (c.Run ? "1" : "0") + " valid=" + (c.ValidArgs ? "1" : "0");
  out += std::string(" pre=") + (c.PersistentPreRun ? "1" : "0") + " post=" + (c.PersistentPostRun ? "1" : "0");
  for (const std::string& a : c.Aliases) out += " alias=" + a;
  for (const cli::Flag* f : c.VisibleFlags()) {
    out += "\nflag " + f->name + " -" + f->shorthand + " " + f->TypeName() + " " + f->DefaultText();
    out += std::string(f->hidden ? " hidden" : "") + (f->persistent ? " persistent" : "") +
           (f->complete ? " completes" : "") + (f->files ? " files" : "") + (f->lineOption ? " line" : "");
  }
  for (const cli::Command* k : c.SortedCommands()) out += "\n[" + k->Name() + "]\n" + describe(*k);
  return out;
}

TEST(Tree, EachTopLevelCommandAloneIsAsInTheWholeTree) {
  auto whole = cmd::buildTree();
  for (const cli::Command* c : whole->SortedCommands()) {
    std::vector<std::string> words = {c->Name()};
    words.insert(words.end(), c->Aliases.begin(), c->Aliases.end());
    const std::string expected = describe(*c);
    for (const std::string& word : words) {
      auto tree = cmd::buildTreeFor({word});
      const cli::Command* found = tree->Find(word);
      ASSERT_NE(found, nullptr) << word;
      EXPECT_EQ(describe(*found), expected) << word;
      // The root keeps its own flags and checks whatever else is left out.
      std::vector<std::string> rootFlags, wholeFlags;
      for (const cli::Flag* f : tree->VisibleFlags()) rootFlags.push_back(f->name);
      for (const cli::Flag* f : whole->VisibleFlags()) wholeFlags.push_back(f->name);
      EXPECT_EQ(rootFlags, wholeFlags) << word;
      EXPECT_TRUE(tree->PersistentPreRun && tree->PersistentPostRun && tree->CompletionPreRun) << word;
    }
  }
}

TEST(Tree, OnlyTheLinesThatWalkTheTreeBuildItWhole) {
  const size_t all = cmd::buildTree()->Commands().size();
  struct Case {
    std::vector<std::string> line;
    bool whole;
    const char* named;  // a command the tree has
  };
  const Case cases[] = {
      {{"version"}, false, "version"},
      {{"context", "ls"}, false, "context"},
      {{"-o", "json", "vm", "ls"}, false, "vms"},
      {{"--output=json", "passwd"}, false, "users"},
      // --context takes the next word as its value: the command is the one after.
      {{"--context", "vms", "version"}, false, "version"},
      {{"-y", "engine", "backups", "ls"}, false, "engine"},
      {{}, true, "vms"},
      {{"--help"}, true, "vms"},
      {{"--version"}, true, "version"},
      {{"-i"}, true, "vms"},
      {{"interactive"}, true, "vms"},
      {{"shell"}, true, "vms"},
      {{"help", "vms", "ls"}, true, "vms"},
      {{"completion", "bash"}, true, "vms"},
      {{"__complete", "v"}, true, "vms"},
      {{"__manpages", "out"}, true, "vms"},
      {{"vsm", "ls"}, true, "vms"},
      {{"--", "vms"}, true, "vms"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& w : c.line) line += w + " ";
    auto tree = cmd::buildTreeFor(c.line);
    if (c.whole) {
      EXPECT_EQ(tree->Commands().size(), all) << line;
    } else {
      EXPECT_LT(tree->Commands().size(), all) << line;
    }
    EXPECT_NE(tree->Find(c.named), nullptr) << line;
  }
  // Naming one command leaves out the others.
  EXPECT_EQ(cmd::buildTreeFor({"version"})->Find("vms"), nullptr);
}

}  // namespace
