// Threads that a command can do without: when the system will not start one
// (too many threads, no memory for its stack), the work is done in the
// calling thread instead of ending the program.
#pragma once

#include <functional>
#include <thread>

namespace vorn::platform {

// Starts `work` on a thread of its own, or, when no thread can be started,
// runs it here and now and returns a thread that is not joinable.
std::thread StartOrRun(std::function<void()> work);

}  // namespace vorn::platform
