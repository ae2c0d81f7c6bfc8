#include "platform/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace vorn::platform {

namespace {

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

Error archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return Error::Format("reading the archive: {}", text ? text : "it does not read");
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::string> extractBinary(std::string_view data, ArchiveKind kind, const std::string& file) {
  Reader r(archive_read_new(), archive_read_free);
  if (!r) return Error::New("reading the archive: out of memory");
  struct archive* a = r.get();
  if (kind == ArchiveKind::Zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) return archiveError(a);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return archiveError(a);
    const char* path = archive_entry_pathname(entry);
    // A hard link of the name is no file of its own: its bytes are elsewhere.
    if (!path || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) continue;
    if (baseName(path) != file) continue;
    std::string out;
    char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) return archiveError(a);
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  return Error::Format("{} is not in the archive", file);
}

}  // namespace vorn::platform
