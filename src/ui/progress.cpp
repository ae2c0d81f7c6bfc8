#include "ui/progress.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>

#include "core/text.hpp"
#include "platform/console.hpp"
#include "ui/console.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

namespace {

using Clock = progress::Clock;

constexpr auto kRedraw = std::chrono::milliseconds(200);
// The rate is taken over this last stretch of the transfer, from how much
// had passed at moments this far apart.
constexpr auto kWindow = std::chrono::seconds(5);
constexpr auto kSampleEvery = std::chrono::milliseconds(200);
// No rate is shown before this much of the transfer has passed.
constexpr auto kFirstRate = std::chrono::seconds(1);
// A time left beyond this (over three years) says nothing: it is left out.
constexpr double kLongest = 1e8;
// Blanks after the numbers, so that a shorter line covers a longer one.
constexpr size_t kCover = 3;
// A name cut shorter than this tells nothing: the line is cut instead.
constexpr size_t kShortestLabel = 8;

// A byte count for the counter: humanBytes, with nothing shown as "0 B".
std::string counted(long long n) {
  return n <= 0 ? "0 B" : humanBytes(std::to_string(n));
}

std::string rateText(double bytesPerSecond) {
  return counted(std::llround(bytesPerSecond)) + "/s";
}

double secondsOf(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A time as people read it at a glance: whole seconds under a minute, then
// minutes and seconds, then hours and minutes. `up` rounds up (a time left
// is not promised shorter than it may be), else to the nearest.
std::string roughly(double seconds, bool up) {
  auto whole = [up](double v) { return static_cast<long long>(up ? std::ceil(v) : std::round(v)); };
  const long long s = whole(seconds);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
  const long long m = whole(seconds / 60);
  return fmt::format("{}h {}m", m / 60, m % 60);
}

// "label: numbers" and the blanks after it, within `cols` columns when they
// are known. The blanks cover what is left of a line `drawn` characters wide,
// and are at least three. The last column is left free (a line that fills it
// wraps on some terminals). Where the line is too wide the label is shortened
// first, since the numbers are what the counter is for; where even they do
// not fit, the line is cut at the edge.
std::string fit(const std::string& label, const std::string& numbers, int cols, size_t drawn) {
  std::string whole = label + ": " + numbers;
  const size_t width = CharCount(whole);
  const size_t cover = std::max(kCover, drawn > width ? drawn - width : 0);
  if (cols <= 0) return whole + std::string(cover, ' ');
  const size_t room = static_cast<size_t>(cols - 1);
  if (width <= room) return whole + std::string(std::min(cover, room - width), ' ');
  const size_t numbersWidth = CharCount(numbers) + 2;
  if (room >= numbersWidth + kShortestLabel + 3) {
    return Shorten(label, room - numbersWidth - 3) + ": " + numbers;
  }
  if (room < 4) return "";
  return Shorten(whole, room - 3);
}

}  // namespace

progress::progress(Reader source, std::string label, long long total, bool interact)
    : columns([] { return platform::Columns(STDERR_FILENO); }),
      source_(std::move(source)),
      label_(Visible(label)),
      total_(total),
      interact_(interact) {}

progress::progress(std::string label, long long total, bool interact)
    : progress(nullptr, std::move(label), total, interact) {}

void progress::begin(Clock::time_point t) {
  started_ = true;
  start_ = t;
  samples_.push_back({t, done_});
}

Result<size_t> progress::Read(char* buf, size_t n) {
  if (!started_) begin(now());
  auto r = source_(buf, n);
  Add(r.Ok() ? *r : 0);
  return r;
}

void progress::Add(size_t n) {
  const auto t = now();
  if (!started_) begin(t);
  done_ += static_cast<long long>(n);
  if (t - samples_.back().at >= kSampleEvery) {
    samples_.push_back({t, done_});
    while (samples_.size() > 2 && samples_[1].at <= t - kWindow) samples_.pop_front();
  }
  if (interact_ && t - last_ > kRedraw) {
    last_ = t;
    draw(t, false);
  }
}

void progress::draw(Clock::time_point t, bool final) {
  std::string s = text(t, final, drawn_);
  // What now stands on the line, the blanks after it not counted.
  drawn_ = CharCount(std::string_view(s).substr(1, s.find_last_not_of(' ')));
  errOut(final ? s + "\n" : s);
  announced_ = true;
}

std::string progress::text(Clock::time_point t, bool final, size_t drawn) const {
  std::string numbers = counted(done_);
  if (total_ > 0) {
    auto percent = static_cast<long long>(static_cast<__int128>(done_) * 100 / total_);
    numbers += fmt::format(" of {} ({}%)", counted(total_), percent);
  }
  const double elapsed = started_ ? secondsOf(t - start_) : 0;
  if (final) {
    // The whole transfer: its average rate and the time it took.
    if (done_ > 0 && elapsed > 0) {
      std::string took = elapsed < 0.5 ? "under 1s" : roughly(elapsed, false);
      numbers += fmt::format(", {}, took {}", rateText(static_cast<double>(done_) / elapsed), took);
    }
  } else if (started_ && t - start_ >= kFirstRate) {
    // The rate since the latest moment at or before the window's start.
    const sample* from = &samples_.front();
    for (const sample& s : samples_) {
      if (s.at > t - kWindow) break;
      from = &s;
    }
    const double span = secondsOf(t - from->at);
    const double rate = span > 0 ? static_cast<double>(done_ - from->done) / span : 0;
    numbers += ", " + rateText(rate);
    if (total_ > 0 && rate >= 1) {
      const double left = static_cast<double>(std::max(0LL, total_ - done_)) / rate;
      if (left <= kLongest) numbers += ", " + roughly(left, true) + " left";
    }
  }
  return "\r" + fit(label_, numbers, columns ? columns() : 0, drawn);
}

std::string progress::line() const {
  return text(now(), false, 0);
}

std::string progress::finalLine() const {
  return text(now(), true, 0);
}

void progress::show() {
  draw(now(), false);
}

void progress::finish() {
  if (announced_) draw(now(), true);
}

}  // namespace vorn::cmd
