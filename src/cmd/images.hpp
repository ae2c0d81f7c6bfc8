// Moving image files and image data: upload, download, fetch, convert,
// backups and restore in the images group, the counter shown while a file
// passes, and the images' own change of size and storage pool.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "core/error.hpp"
#include "platform/files.hpp"
#include "resource/resource.hpp"
#include "ui/progress.hpp"

namespace vorn::cmd {

// Reads exactly `size` bytes of an open file, the length declared for it:
// a file that ends sooner "changed while it was sent" (named `shown`), and
// what it grew by is not read.
progress::Reader exactly(platform::InputFile& in, long long size, const std::string& shown);

// The last element of an engine's file path (split on "/" and "\"), or
// nothing when that is no name a file can safely be given here.
std::optional<std::string> fileNameOf(std::string_view path);
// Where a download is written: `to` (a file, or a directory to put the
// image's file name in), or the image's file name here.
Result<std::string> downloadTarget(const std::string& to, bool toGiven, std::string_view enginePath);

// The images' `set` checks and change: size in GB and pool by number.
Error imageGuard(cli::Command& cmd, const Changes& changes);
Result<std::string> imageChange(const ContextPtr& ctx, api::Client& c, const Record& image, const Changes& changes);
// A size in GB as bytes, and a pool's number, read as typed.
Result<long long> sizeBytes(std::string_view gb);
Result<long long> poolNumber(std::string_view text);

}  // namespace vorn::cmd
