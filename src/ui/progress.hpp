// The counter shown while a file passes: how much has gone, of how much.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/error.hpp"

namespace vorn::cmd {

// A reader that counts what passes through it and, while someone watches,
// keeps a one-line counter on standard error.
class progress {
 public:
  using Clock = std::chrono::steady_clock;
  // Fills up to n bytes; 0 at the end.
  using Reader = std::function<Result<size_t>(char* buf, size_t n)>;

  progress(Reader source, std::string label, long long total, bool interact);

  // Reads from the source, counts, and redraws at most five times a second.
  Result<size_t> Read(char* buf, size_t n);
  // Draws the counter.
  void show();
  // Draws the final numbers and ends the line, when the counter was drawn.
  void finish();
  // The counter's text as show draws it.
  std::string line() const;

  long long done() const { return done_; }
  // Where the time comes from (tests replace it).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  Reader source_;
  std::string label_;
  long long total_ = 0;
  long long done_ = 0;
  Clock::time_point last_{};
  bool interact_ = false;
  bool announced_ = false;
};

}  // namespace vorn::cmd
