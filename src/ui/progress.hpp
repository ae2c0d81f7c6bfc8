// The counter shown while a file passes: how much has gone, of how much, how
// fast and how long is left.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include "core/error.hpp"

namespace vorn::cmd {

// A reader that counts what passes through it and, while someone watches,
// keeps a one-line counter on standard error:
//
//   Uploading disk.qcow2: 35.5 MB of 64.0 MB (55%), 12.4 MB/s, 3s left
//
// The rate is that of the last few seconds, shown once a second has passed;
// the time left needs a rate and a total. The final line gives the average
// rate of the whole transfer and the time it took instead. A line wider than
// the terminal is cut to fit: a wrapped counter would leave a line behind at
// every redraw.
class progress {
 public:
  using Clock = std::chrono::steady_clock;
  // Fills up to n bytes; 0 at the end.
  using Reader = std::function<Result<size_t>(char* buf, size_t n)>;

  progress(Reader source, std::string label, long long total, bool interact);
  // A counter of bytes that pass some other way, told of them with Add.
  progress(std::string label, long long total, bool interact);

  // Reads from the source, counts, and redraws at most five times a second.
  Result<size_t> Read(char* buf, size_t n);
  // Counts n bytes that have passed, and redraws as Read does.
  void Add(size_t n);
  // The expected size, once it is known (0 or less: none).
  void Expect(long long total) { total_ = total; }
  // Draws the counter.
  void show();
  // Draws the final numbers and ends the line, when the counter was drawn.
  void finish();
  // The counter's text as show draws it, and as finish draws it, at now()
  // (show may add blanks to cover a longer line drawn before).
  std::string line() const;
  std::string finalLine() const;

  long long done() const { return done_; }
  // Where the time comes from, and how wide the terminal is (0: not known);
  // tests replace them.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<int()> columns;

 private:
  struct sample {
    Clock::time_point at;
    long long done;
  };
  void begin(Clock::time_point t);
  // The line at time t, its blanks covering a line `drawn` characters wide.
  std::string text(Clock::time_point t, bool final, size_t drawn) const;
  // Writes the line at time t to standard error (and ends it when final).
  void draw(Clock::time_point t, bool final);

  Reader source_;
  std::string label_;
  long long total_ = 0;
  long long done_ = 0;
  Clock::time_point last_{};
  bool interact_ = false;
  bool announced_ = false;
  size_t drawn_ = 0;  // how wide the line last drawn is, without its blanks
  bool started_ = false;
  Clock::time_point start_{};
  // How much had passed at moments of the last few seconds (the oldest one
  // at or before the start of that span), for the moving rate.
  std::deque<sample> samples_;
};

}  // namespace vorn::cmd
