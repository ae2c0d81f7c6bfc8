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
  enum Built { Branch, TopLevel, Whole };
  struct Case {
    std::vector<std::string> line;
    Built built;
    const char* named;  // a command the tree has
  };
  const Case cases[] = {
      {{"version"}, Branch, "version"},
      {{"context", "ls"}, Branch, "context"},
      {{"-o", "json", "vm", "ls"}, Branch, "vms"},
      {{"--output=json", "passwd"}, Branch, "users"},
      // --context takes the next word as its value: the command is the one after.
      {{"--context", "vms", "version"}, Branch, "version"},
      {{"-y", "engine", "backups", "ls"}, Branch, "engine"},
      {{"vms", "--help"}, Branch, "vms"},
      {{"--help"}, TopLevel, "vms"},
      {{"-o", "json", "-h"}, TopLevel, "vms"},
      {{"__complete", "v"}, TopLevel, "vms"},
      {{"__complete", ""}, TopLevel, "vms"},
      {{"__complete"}, TopLevel, "vms"},
      {{"__complete", "--context", "x", "-"}, TopLevel, "vms"},
      {{}, Whole, "vms"},
      // -h taken as the value of --context is no request for help.
      {{"--context", "-h"}, Whole, "vms"},
      {{"--version"}, Whole, "version"},
      {{"-i"}, Whole, "vms"},
      {{"--", "--help"}, Whole, "vms"},
      {{"interactive"}, Whole, "vms"},
      {{"shell"}, Whole, "vms"},
      {{"help", "vms", "ls"}, Whole, "vms"},
      {{"completion", "bash"}, Whole, "vms"},
      {{"__complete", "vms", "ls", ""}, Whole, "vms"},
      {{"__complete", "--", ""}, Whole, "vms"},
      {{"__manpages", "out"}, Whole, "vms"},
      {{"vsm", "ls"}, Whole, "vms"},
      {{"--", "vms"}, Whole, "vms"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& w : c.line) line += w + " ";
    auto tree = cmd::buildTreeFor(c.line);
    const cli::Command* named = tree->Find(c.named);
    ASSERT_NE(named, nullptr) << line;
    // Top-level entries alone have no commands below them.
    const cli::Command* vms = tree->Find("vms");
    const bool branches = vms && !vms->Commands().empty();
    switch (c.built) {
      case Branch:
        EXPECT_LT(tree->Commands().size(), all) << line;
        EXPECT_FALSE(named->Commands().empty() && !named->Run) << line;
        break;
      case TopLevel:
        EXPECT_EQ(tree->Commands().size(), all) << line;
        EXPECT_FALSE(branches) << line;
        break;
      case Whole:
        EXPECT_EQ(tree->Commands().size(), all) << line;
        EXPECT_TRUE(branches) << line;
        break;
    }
  }
  // Naming one command leaves out the others.
  EXPECT_EQ(cmd::buildTreeFor({"version"})->Find("vms"), nullptr);
}

// The root's help and the first word completed from the top-level entries
// alone read as from the whole tree.
TEST(Tree, TopLevelEntriesShowAndCompleteAsTheWholeTree) {
  auto whole = cmd::buildTree();
  auto top = cmd::buildTreeFor({"--help"});
  EXPECT_EQ(top->Help(), whole->Help());
  ASSERT_EQ(top->Commands().size(), whole->Commands().size());
  for (const cli::Command* c : whole->SortedCommands()) {
    const cli::Command* entry = top->Find(c->Name());
    ASSERT_NE(entry, nullptr) << c->Name();
    EXPECT_EQ(entry->Short, c->Short) << c->Name();
    EXPECT_EQ(entry->Hidden, c->Hidden) << c->Name();
  }
  const std::vector<std::vector<std::string>> lines = {
      {""}, {"v"}, {"s"}, {"zz"}, {"-"}, {"--"}, {"--c"}, {"-o", ""}, {"--output", "j"}, {"--plain", "-y", "u"},
  };
  for (const auto& words : lines) {
    std::vector<std::string> line = {"__complete"};
    line.insert(line.end(), words.begin(), words.end());
    auto tree = cmd::buildTreeFor(line);
    int topDirective = -1, wholeDirective = -1;
    const cli::Candidates fromTop = cli::Complete(*tree, words, &topDirective);
    EXPECT_EQ(fromTop, cli::Complete(*whole, words, &wholeDirective)) << words.back();
    EXPECT_EQ(topDirective, wholeDirective) << words.back();
  }
}

}  // namespace
