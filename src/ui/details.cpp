/*
 * Gathers label and value pairs, each made fit for display as it is added, and lays them out as
 * one aligned block in two passes, since the widest label must be known before any line is padded.
 */
#include "ui/details.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "ui/console.hpp"
#include "ui/shown.hpp"

namespace vorn::cmd {

void Details::Row(std::string label, std::string value) {
  if (trimSpace(value).empty()) return;
  rows_.push_back(Pair{cellText(label), visibleLines(value), {}, 0});
}

void Details::Status(std::string label, std::string_view word, std::string_view rest) {
  Painted(std::move(label), statusColour(word), word, rest);
}

void Details::Painted(std::string label, std::string_view seq, std::string_view lead, std::string_view rest) {
  std::string shown = Visible(lead);
  // Counted after Visible, which may change the length, and before `rest` joins, so that Render
  // paints just the lead.
  const size_t n = shown.size();
  shown += visibleLines(rest);
  if (trimSpace(shown).empty()) return;
  // Only a view of `seq` is kept, so its characters must outlive every Render.
  rows_.push_back(Pair{cellText(label), std::move(shown), seq, n});
}

std::string Details::Render(bool styledLayout) const {
  size_t width = 0;
  for (const auto& p : rows_) width = std::max(width, CharCount(p.label));
  std::string out;
  for (const auto& p : rows_) {
    std::string head = p.label + ":";
    out += styledLayout ? wrap(sgr::dim, head) : head;
    pad(out, CharCount(p.label), width);
    out += "  ";
    std::string_view rest = p.value;
    if (styledLayout && p.lead > 0 && !p.seq.empty()) {
      // The painted lead is one line: Visible leaves no line break in it.
      out += wrap(p.seq, rest.substr(0, p.lead));
      rest.remove_prefix(p.lead);
    }
    for (bool first = true;; first = false) {
      size_t nl = rest.find('\n');
      if (!first) {
        out += '\n';
        // The label's width plus the colon and two blanks: where the widest label is 6, later
        // lines of a value begin after 9 blanks.
        out.append(width + 3, ' ');
      }
      out.append(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    out += '\n';
  }
  return out;
}

Error Details::Flush() const {
  if (rows_.empty()) return {};
  return writeOut(Render(styled()));
}

}  // namespace vorn::cmd
