// Long output made by two threads a block at a time and written in order.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "ui/console.hpp"

namespace vorn::cmd {

// Lists and tables of this many records or more are laid out by two threads.
constexpr size_t kTwoThreadsFrom = 2048;

// Writes `blocks` pieces of text in order, each made by make(worker, b, out)
// into an empty `out` by one of two threads, worker 0 (this thread) or 1, as
// each is free; either writes the blocks ready, in order and one at a time,
// so that only a few blocks are held at once. Nothing (and nothing written)
// when no second thread could be started.
std::optional<Error> writeInTwo(size_t blocks, const std::function<Error(int, size_t, std::string&)>& make,
                                const OutSink& write);

}  // namespace vorn::cmd
