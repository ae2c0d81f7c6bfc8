// --jq: a command's JSON output kept whole and put through a jq expression,
// whose results are printed one to a line, strings as their text and
// anything else as compact JSON.
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"

namespace vorn::cmd {

class JqOutput {
 public:
  JqOutput(JqOutput&&) noexcept;
  JqOutput& operator=(JqOutput&&) noexcept;
  ~JqOutput();

  // Compiles the expression; a bad one fails with "--jq: " and jq's message.
  static Result<JqOutput> Compile(const std::string& expression);
  // From now on, standard output is kept rather than written.
  void Keep();
  // Standard output is written again; the expression's results for what was
  // kept are written to it. When the command failed (`failed`), its error is
  // returned and the results of what it wrote before are printed only if the
  // expression runs over it.
  Error Finish(Error failed);

 private:
  struct State;
  explicit JqOutput(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace vorn::cmd
