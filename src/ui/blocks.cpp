#include "ui/blocks.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorn::cmd {

std::optional<Error> writeInTwo(size_t blocks, const std::function<Error(int, size_t, std::string&)>& make,
                                const OutSink& write) {
  struct Slot {
    std::string text;
    Error err;
    bool ready = false;
  };
  std::array<Slot, 2> slots;
  std::mutex mu;
  std::condition_variable changed;
  bool stop = false;
  std::thread helper;
  try {
    helper = std::thread([&] {
      std::string out;
      for (size_t b = 1, k = 0; b < blocks; b += 2, k ^= 1) {
        {
          std::unique_lock lk(mu);
          changed.wait(lk, [&] { return stop || !slots[k].ready; });
          if (stop) return;
          out.swap(slots[k].text);
        }
        out.clear();
        Error err;
        try {
          err = make(1, b, out);
        } catch (...) {
          err = CurrentException();
        }
        {
          std::lock_guard lk(mu);
          slots[k].text.swap(out);
          slots[k].err = err;
          slots[k].ready = true;
        }
        changed.notify_all();
        if (err) return;
      }
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  auto finish = [&](Error err) {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    changed.notify_all();
    helper.join();
    return err;
  };
  std::string out;
  try {
    for (size_t b = 0, k = 0; b < blocks; ++b) {
      if (b % 2 == 0) {
        out.clear();
        if (Error e = make(0, b, out)) return finish(e);
        if (Error e = write(out)) return finish(e);
        continue;
      }
      std::unique_lock lk(mu);
      changed.wait(lk, [&] { return slots[k].ready; });
      lk.unlock();
      if (Error e = slots[k].err) return finish(e);
      if (Error e = write(slots[k].text)) return finish(e);
      lk.lock();
      slots[k].ready = false;
      lk.unlock();
      changed.notify_all();
      k ^= 1;
    }
  } catch (...) {
    finish({});
    throw;
  }
  return finish({});
}

}  // namespace vorn::cmd
