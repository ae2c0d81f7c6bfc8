// Manual pages made from the command tree: one roff page per command, from
// the same texts as --help.
#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace vorn::cli {

// Sections only the program's own page has, each a title and its text
// (paragraphs apart by blank lines; "NAME<tab>meaning" lines become a list).
struct ManSection {
  std::string title;
  std::string text;
};

struct ManInfo {
  std::string version;                 // "vorn 1.2.3" in each page's footer
  std::string date;                    // shown in each page's footer
  std::vector<ManSection> rootExtras;  // after the root page's options
};

struct ManPage {
  std::string file;  // "vorn-vms-ls.1"
  std::string text;  // roff
};

// The pages of every command that is not hidden, the root's first.
std::vector<ManPage> ManPages(const Command& root, const ManInfo& info);

// Text made safe for roff: backslashes and leading dots escaped, and every
// character beyond ASCII written as a named Unicode escape.
std::string RoffEscape(std::string_view text);

}  // namespace vorn::cli
