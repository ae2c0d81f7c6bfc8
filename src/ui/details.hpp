// Detail views: one record as aligned "label:  value" lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vorn::cmd {

class Details {
 public:
  // Adds the pair only when the value has something besides white space.
  void Row(std::string label, std::string value);
  // A pair whose value is a status word, coloured as statusPaint colours it
  // in the styled layout, followed by `rest`.
  void Status(std::string label, std::string_view word, std::string_view rest = {});
  // A pair whose value is `lead` in the style `seq` (one of sgr) when styled,
  // followed by `rest`.
  void Painted(std::string label, std::string_view seq, std::string_view lead, std::string_view rest = {});
  Error Flush() const;
  std::string Render(bool styledLayout) const;

 private:
  struct Pair {
    std::string label;
    std::string value;
    std::string_view seq;  // the style of the value's first `lead` bytes
    size_t lead = 0;
  };
  std::vector<Pair> rows_;
};

}  // namespace vorn::cmd
