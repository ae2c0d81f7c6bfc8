/*
 * Walks the command tree depth first and turns each visible command into one roff page. ManPages
 * starts the walk, collect visits the commands, page assembles the sections of one command, and
 * body converts free help text into roff. Everything is plain string building with no shared
 * state, so the order of the appends is the order of the sections. Roff requests count only at the
 * start of a line, which is why each piece ends in a newline and caller text goes through
 * RoffEscape.
 */
#include "cli/manpages.hpp"

#include <algorithm>
#include <cstdio>

#include "core/text.hpp"

namespace vorn::cli {

namespace {

// Changes only the ASCII letters, whatever the locale, so the bytes of UTF-8 characters stay
// intact for RoffEscape to decode afterwards.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// "vorn vms ls" becomes "vorn-vms-ls". File names, page titles and cross references all use this
// form, so they agree with one another.
std::string pageName(const Command& c) {
  std::string path = c.CommandPath();
  std::replace(path.begin(), path.end(), ' ', '-');
  return path;
}

// Names with their hyphens kept as hyphens (never broken or turned into
// dashes), as option and command names must be.
std::string literal(std::string_view text) {
  std::string out;
  // Escaping must come first: the other way round, RoffEscape would turn the backslash of each
  // "\-" into "\e". Its own output adds no hyphens, so "--all" ends up as "\-\-all".
  for (char c : RoffEscape(text)) {
    if (c == '-') {
      out += "\\-";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits at newlines and drops blank lines at the end, so "a\n" gives one line and an empty text
// gives none.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  // The bound includes text.size(), so a text ending in a newline yields one last empty line,
  // which the trimming below removes.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  while (!out.empty() && TrimView(out.back()).empty()) out.pop_back();
  return out;
}

bool indented(const std::string& line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// Help text as roff: paragraphs filled, indented lines (commands, lists,
// tables) kept as they stand, "NAME<tab>meaning" lines as a tagged list.
std::string body(std::string_view text) {
  std::string out;
  std::vector<std::string> ls = lines(text);
  size_t i = 0;
  while (i < ls.size()) {
    if (TrimView(ls[i]).empty()) {
      ++i;
      continue;
    }
    // Tested before the tab case, so an indented line that holds a tab stays in the unfilled block
    // instead of becoming a list entry.
    if (indented(ls[i])) {
      out += ".PP\n.RS 4\n.nf\n";
      // The look-ahead covers one line only: two empty lines in a row also close the block, and
      // indented text after them opens a new one.
      while (i < ls.size() && (indented(ls[i]) || TrimView(ls[i]).empty())) {
        // A blank line inside a block ends it only when prose follows.
        if (TrimView(ls[i]).empty() && (i + 1 >= ls.size() || !indented(ls[i + 1]))) break;
        std::string_view l = ls[i];
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        // Each line is escaped on its own after its indent is removed, because a dot that was
        // behind spaces now stands first and would be read as a request.
        out += (l.empty() ? std::string() : RoffEscape(l)) + "\n";
        ++i;
      }
      out += ".fi\n.RE\n";
      continue;
    }
    if (ls[i].find('\t') != std::string::npos) {
      while (i < ls.size() && ls[i].find('\t') != std::string::npos) {
        // The first tab splits name from meaning; later tabs in the meaning become spaces in
        // RoffEscape.
        const size_t t = ls[i].find('\t');
        out += ".TP\n.B " + literal(TrimView(std::string_view(ls[i]).substr(0, t))) + "\n" +
               RoffEscape(TrimView(std::string_view(ls[i]).substr(t + 1))) + "\n";
        ++i;
      }
      continue;
    }
    out += ".PP\n";
    while (i < ls.size() && !TrimView(ls[i]).empty() && !indented(ls[i]) && ls[i].find('\t') == std::string::npos) {
      out += RoffEscape(ls[i]) + "\n";
      ++i;
    }
  }
  return out;
}

std::string flagEntry(const Flag& f) {
  std::string head = f.shorthand.empty() ? "" : "\\fB\\-" + literal(f.shorthand) + "\\fR, ";
  head += "\\fB\\-\\-" + literal(f.name) + "\\fR";
  if (!f.TypeName().empty()) head += " \\fI" + RoffEscape(f.TypeName()) + "\\fR";
  std::string help = f.help;
  // The default joins the help text before escaping, so a backslash in a default value is escaped
  // too.
  if (!f.DefaultText().empty()) help += " (default " + f.DefaultText() + ")";
  return ".TP\n" + head + "\n" + RoffEscape(help) + "\n";
}

std::string page(const Command& c, const ManInfo& info) {
  const std::string name = pageName(c);
  std::string out;
  out += ".TH \"" + upper(name) + "\" 1 \"" + RoffEscape(info.date) + "\" \"" + RoffEscape(info.version) +
         "\" \"vorn manual\"\n";
  out += ".SH NAME\n" + literal(name) + " \\- " + RoffEscape(c.Short) + "\n";

  out += ".SH SYNOPSIS\n";
  bool hasChildren = false;
  // Hidden children do not count: a command that has no others is laid out like one without
  // children.
  for (const auto& k : c.Commands()) hasChildren = hasChildren || !k->Hidden;
  if (c.Run || !hasChildren) {
    out += ".B " + literal(c.UsageLine()) + (c.OwnFlags().empty() && !c.Parent() ? "" : " [flags]") + "\n";
  }
  if (hasChildren) {
    if (c.Run) out += ".br\n";
    out += ".B " + literal(c.CommandPath()) + " COMMAND [flags]\n";
  }

  // The description, and the examples the help ends with.
  std::string desc = c.Long.empty() ? c.Short : c.Long;
  std::string examples;
  // Only the first "Examples:\n" is considered, and only at the start of a line. The 10 skipped
  // below is the length of that marker including its newline; all text after it moves to the
  // EXAMPLES section.
  if (size_t at = desc.find("Examples:\n"); at != std::string::npos && (at == 0 || desc[at - 1] == '\n')) {
    examples = desc.substr(at + 10);
    desc.erase(at);
  }
  out += ".SH DESCRIPTION\n" + body(desc);
  if (!c.Aliases.empty()) {
    std::string names;
    for (const auto& a : c.Aliases) names += (names.empty() ? "" : ", ") + literal(a);
    out += ".PP\nAlso called: " + names + ".\n";
  }

  if (hasChildren) {
    out += ".SH COMMANDS\n";
    for (const Command* k : c.SortedCommands()) {
      if (k->Hidden) continue;
      out += ".TP\n.BR " + literal(pageName(*k)) + " (1)\n" + RoffEscape(k->Short) + "\n";
    }
  }

  std::vector<const Flag*> own, global;
  for (const auto& f : c.OwnFlags()) {
    if (!f->hidden) own.push_back(f.get());
  }
  for (const Command* p = c.Parent(); p; p = p->Parent()) {
    for (const auto& f : p->OwnFlags()) {
      // LookupFlag returns the flag that is in force here, so an ancestor's flag replaced by a
      // nearer one of the same name is left out.
      if (f->persistent && !f->hidden && c.LookupFlag(f->name) == f.get()) global.push_back(f.get());
    }
  }
  auto byName = [](const Flag* a, const Flag* b) { return a->name < b->name; };
  std::sort(own.begin(), own.end(), byName);
  std::sort(global.begin(), global.end(), byName);
  // The help switch is written by hand ahead of the sorted flags, so this section has an entry
  // even when the command has no flags.
  out += ".SH OPTIONS\n.TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for " + RoffEscape(c.Name()) + "\n";
  for (const Flag* f : own) out += flagEntry(*f);
  if (!global.empty()) {
    out += ".SH GLOBAL OPTIONS\n";
    for (const Flag* f : global) out += flagEntry(*f);
  }

  if (!TrimView(examples).empty()) out += ".SH EXAMPLES\n" + body(examples);
  if (!c.Parent()) {
    for (const auto& s : info.rootExtras) out += ".SH " + RoffEscape(upper(s.title)) + "\n" + body(s.text);
  }

  // Where to go from here: the parent and the children.
  std::vector<std::string> see;
  if (c.Parent()) see.push_back(pageName(*c.Parent()));
  for (const Command* k : c.SortedCommands()) {
    if (!k->Hidden) see.push_back(pageName(*k));
  }
  if (!see.empty()) {
    out += ".SH SEE ALSO\n";
    for (size_t i = 0; i < see.size(); ++i) {
      out += ".BR " + literal(see[i]) + " (1)" + (i + 1 < see.size() ? "," : "") + "\n";
    }
  }
  return out;
}

void collect(const Command& c, const ManInfo& info, std::vector<ManPage>& out) {
  // Returning here skips the whole subtree, so a visible command below a hidden one gets no page
  // either.
  if (c.Hidden) return;
  out.push_back({pageName(c) + ".1", page(c, info)});
  for (const Command* k : c.SortedCommands()) collect(*k, info, out);
}

}  // namespace

// Works on raw bytes and tracks line starts, since a dot or apostrophe is a control character to
// roff only there; "\&" is a zero-width mark that makes it ordinary text.
std::string RoffEscape(std::string_view text) {
  std::string out;
  bool lineStart = true;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    if (c == '\\') {
      out += "\\e";
      ++i;
    } else if (c < 0x80) {
      out.push_back(c == '\t' ? ' ' : static_cast<char>(c));
      ++i;
    } else {
      UTF8Char u = DecodeUTF8(text, i);
      // An invalid byte becomes "?" and just that byte is skipped, so decoding resumes at the next
      // one.
      if (!u.valid) {
        out += "?";
        i += 1;
        continue;
      }
      char hex[16];
      // At least four hex digits are written: é (U+00E9) becomes "\[u00E9]".
      std::snprintf(hex, sizeof hex, "\\[u%04X]", static_cast<unsigned>(u.code));
      out += hex;
      i += u.len;
    }
  }
  return out;
}

std::vector<ManPage> ManPages(const Command& root, const ManInfo& info) {
  std::vector<ManPage> out;
  collect(root, info, out);
  return out;
}

}  // namespace vorn::cli
