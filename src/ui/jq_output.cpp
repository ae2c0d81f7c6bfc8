/*
 * Diverts standard output into a buffer between Keep and Finish, then runs the expression compiled
 * beforehand over what was kept and writes the results to the real output.
 */
#include "ui/jq_output.hpp"

#include "platform/jq.hpp"
#include "ui/console.hpp"
#include "ui/shown.hpp"

namespace vorn::cmd {

// Held on the heap so that the address of `kept` given to keepOut stays good when a JqOutput is
// moved; the destructor ends the diversion if Finish never ran.
struct JqOutput::State {
  platform::JqProgram program;
  std::string kept;
  bool keeping = false;
  ~State() {
    if (keeping) keepOut(nullptr);
  }
};

JqOutput::JqOutput(std::unique_ptr<State> s) : state_(std::move(s)) {}
JqOutput::JqOutput(JqOutput&&) noexcept = default;
JqOutput& JqOutput::operator=(JqOutput&&) noexcept = default;
JqOutput::~JqOutput() = default;

Result<JqOutput> JqOutput::Compile(const std::string& expression) {
  Result<platform::JqProgram> p = platform::JqProgram::Compile(expression);
  if (!p.Ok()) return Error::Wrapf(p.Err(), "--jq: ");
  return JqOutput(std::unique_ptr<State>(new State{p.Take(), {}, false}));
}

void JqOutput::Keep() {
  state_->kept.clear();
  state_->keeping = true;
  keepOut(&state_->kept);
}

Error JqOutput::Finish(Error failed) {
  State& s = *state_;
  // Comes before writeOut below, whose text would otherwise go back into the buffer.
  if (s.keeping) keepOut(nullptr);
  s.keeping = false;
  std::string kept = std::move(s.kept);
  s.kept.clear();
  if (failed && kept.find_first_not_of(" \t\r\n") == std::string::npos) return failed;
  // At a terminal a result is shown with its control characters escaped,
  // as every text from the engine is; anywhere else it is written as it is.
  const bool terminal = stdoutIsTTY();
  std::string results;
  Error err = s.program.Run(kept, [&](std::string_view result) {
    if (terminal) {
      results += visibleLines(result);
    } else {
      results += result;
    }
    results += '\n';
  });
  // Results produced before a jq error are still written; the command's own error is returned
  // first, then jq's, then a write failure.
  Error written = writeOut(results);
  if (failed) return failed;
  if (err) return Error::Wrapf(err, "--jq: ");
  return written;
}

}  // namespace vorn::cmd
