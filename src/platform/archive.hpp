// Reading one program file out of a build's archive (zip, or gzip-compressed
// tar), in memory.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorn::platform {

enum class ArchiveKind { Zip, TarGz };

// The bytes of the first regular file in `archive` whose last path element
// is exactly `file`, wherever it sits; "FILE is not in the archive" when
// there is none. A link or directory of that name is passed over.
Result<std::string> extractBinary(std::string_view archive, ArchiveKind kind, const std::string& file);
// The same file written to `fd` as it is unpacked, never whole in memory;
// more than `limit` bytes of it is an error. Gives the number of bytes.
Result<size_t> ExtractTo(std::string_view archive, ArchiveKind kind, const std::string& file, int fd, size_t limit);

}  // namespace vorn::platform
