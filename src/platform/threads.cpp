/*
 * Starts work on a thread, passing a copy so that the original can still run in the caller.
 */
#include "platform/threads.hpp"

#include <system_error>

namespace vorn::platform {

std::thread StartOrRun(std::function<void()> work) {
  try {
    return std::thread(work);
  } catch (const std::system_error&) {
    work();
    return {};
  }
}

}  // namespace vorn::platform
