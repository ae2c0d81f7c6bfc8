#include "ui/progress.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "ui/console.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

namespace {

constexpr auto kRedraw = std::chrono::milliseconds(200);

// A byte count for the counter: humanBytes, with nothing shown as "0 B".
std::string counted(long long n) {
  return n <= 0 ? "0 B" : humanBytes(std::to_string(n));
}

}  // namespace

progress::progress(Reader source, std::string label, long long total, bool interact)
    : source_(std::move(source)), label_(Visible(label)), total_(total), interact_(interact) {}

Result<size_t> progress::Read(char* buf, size_t n) {
  auto r = source_(buf, n);
  if (r.Ok()) done_ += static_cast<long long>(*r);
  if (interact_) {
    auto t = now();
    if (t - last_ > kRedraw) {
      last_ = t;
      show();
    }
  }
  return r;
}

std::string progress::line() const {
  if (total_ <= 0) return fmt::format("\r{}: {}   ", label_, counted(done_));
  auto percent = static_cast<long long>(static_cast<__int128>(done_) * 100 / total_);
  return fmt::format("\r{}: {} of {} ({}%)   ", label_, counted(done_), counted(total_), percent);
}

void progress::show() {
  errOut(line());
  announced_ = true;
}

void progress::finish() {
  if (!announced_) return;
  show();
  errOut("\n");
}

}  // namespace vorn::cmd
