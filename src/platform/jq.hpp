// jq programs over JSON text, through the system's libjq. The library is
// loaded when the first program is compiled, so that a run without one never
// maps it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorn::platform {

class JqProgram {
 public:
  JqProgram(JqProgram&&) noexcept;
  JqProgram& operator=(JqProgram&&) noexcept;
  JqProgram(const JqProgram&) = delete;
  JqProgram& operator=(const JqProgram&) = delete;
  ~JqProgram();

  // Compiles `expression`. The error holds jq's own message (without its
  // "jq: error: " lead), or says that the library is missing.
  static Result<JqProgram> Compile(const std::string& expression);

  // Runs the program over each JSON value of `input` (one or more, one after
  // another, as jq reads its input), giving each result to `each`: a string
  // as its text, anything else as compact JSON. Stops at the first error:
  // text that does not read as JSON, or the program's own error.
  Error Run(std::string_view input, const std::function<void(std::string_view)>& each) const;

 private:
  struct State;
  explicit JqProgram(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace vorn::platform
