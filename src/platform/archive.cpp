/*
 * Unpacks one named file from an archive held in memory, either into a string or onto a
 * descriptor. Both public calls run the same walk over the entries and differ in the sink they
 * hand it: the walk pushes the file's bytes in pieces, and an error from the sink ends it.
 * libarchive is reached through a table of function pointers that the first call fills and later
 * calls share. The table must be checked as loaded before a pointer in it is used.
 */
#include "platform/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/shared_library.hpp"

namespace vorn::platform {

namespace {

// libarchive is loaded when an archive is first read: the commands that
// never read one (nearly all) do not pay for it and the libraries it brings
// (compression, XML, Unicode tables) at every start.
struct Library {
  decltype(&archive_read_new) read_new = nullptr;
  decltype(&archive_read_free) read_free = nullptr;
  decltype(&archive_read_support_format_zip) support_zip = nullptr;
  decltype(&archive_read_support_format_tar) support_tar = nullptr;
  decltype(&archive_read_support_filter_gzip) support_gzip = nullptr;
  decltype(&archive_read_open_memory) open_memory = nullptr;
  decltype(&archive_read_next_header) next_header = nullptr;
  decltype(&archive_read_data) read_data = nullptr;
  decltype(&archive_error_string) error_string = nullptr;
  decltype(&archive_entry_pathname) entry_pathname = nullptr;
  decltype(&archive_entry_filetype) entry_filetype = nullptr;
  decltype(&archive_entry_hardlink) entry_hardlink = nullptr;
  bool loaded = false;
};

// The static is set up once, even when several threads arrive together. A failed load is kept as
// well, so later calls in the same process do not try again.
const Library& library() {
  static const Library lib = [] {
    Library l;
    SharedLibrary so("libarchive.so.13");
    so.Bind(l.read_new, "archive_read_new");
    so.Bind(l.read_free, "archive_read_free");
    so.Bind(l.support_zip, "archive_read_support_format_zip");
    so.Bind(l.support_tar, "archive_read_support_format_tar");
    so.Bind(l.support_gzip, "archive_read_support_filter_gzip");
    so.Bind(l.open_memory, "archive_read_open_memory");
    so.Bind(l.next_header, "archive_read_next_header");
    so.Bind(l.read_data, "archive_read_data");
    so.Bind(l.error_string, "archive_error_string");
    so.Bind(l.entry_pathname, "archive_entry_pathname");
    so.Bind(l.entry_filetype, "archive_entry_filetype");
    so.Bind(l.entry_hardlink, "archive_entry_hardlink");
    l.loaded = so.Complete();
    return l;
  }();
  return lib;
}

// Goes through the table, so a Reader may exist only after the library has loaded; unique_ptr
// skips the call for a null handle.
struct Free {
  void operator()(struct archive* a) const { library().read_free(a); }
};
using Reader = std::unique_ptr<struct archive, Free>;

// libarchive may have no message for a failure, hence the fixed words for a null text.
Error archiveError(struct archive* a) {
  const char* text = library().error_string(a);
  return Error::Format("reading the archive: {}", text ? text : "it does not read");
}

// "bin/tool" gives "tool", a name without a slash comes back whole, and "bin/" gives an empty
// name.
std::string_view baseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace {

// Finds the program file and hands its bytes to `sink` piece by piece.
Error extractInto(std::string_view data, ArchiveKind kind, const std::string& file,
                  const std::function<Error(const char*, size_t)>& sink) {
  const Library& lib = library();
  if (!lib.loaded) return Error::New("reading the archive: libarchive (libarchive13) is not installed");
  Reader r(lib.read_new());
  if (!r) return Error::New("reading the archive: out of memory");
  struct archive* a = r.get();
  if (kind == ArchiveKind::Zip) {
    lib.support_zip(a);
  } else {
    lib.support_gzip(a);
    lib.support_tar(a);
  }
  if (lib.open_memory(a, data.data(), data.size()) != ARCHIVE_OK) return archiveError(a);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = lib.next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning is negative too but leaves a usable entry, so just the codes below ARCHIVE_WARN
    // end the walk.
    if (rc < ARCHIVE_WARN) return archiveError(a);
    const char* path = lib.entry_pathname(entry);
    // A hard link of the name is no file of its own: its bytes are elsewhere.
    if (!path || lib.entry_filetype(entry) != AE_IFREG || lib.entry_hardlink(entry)) continue;
    if (baseName(path) != file) continue;
    char buf[65536];
    for (;;) {
      la_ssize_t n = lib.read_data(a, buf, sizeof buf);
      if (n < 0) return archiveError(a);
      if (n == 0) break;
      VORN_TRY(sink(buf, static_cast<size_t>(n)));
    }
    // The first match ends the walk. An empty file ends here too, without a call of the sink.
    return {};
  }
  return Error::Format("{} is not in the archive", file);
}

}  // namespace

Result<std::string> extractBinary(std::string_view data, ArchiveKind kind, const std::string& file) {
  std::string out;
  VORN_TRY(extractInto(data, kind, file, [&out](const char* p, size_t n) -> Error {
    out.append(p, n);
    return {};
  }));
  return out;
}

Result<size_t> ExtractTo(std::string_view data, ArchiveKind kind, const std::string& file, int fd, size_t limit) {
  size_t written = 0;
  VORN_TRY(extractInto(data, kind, file, [&](const char* p, size_t n) -> Error {
    // Checked before the piece is written, so the descriptor gets no more than the limit. With a
    // limit of 100000 and two full pieces of 65536, the first is written and the second, which
    // would make 131072, is refused; the first stays written.
    if (written + n > limit) return Error::Format("{} in the archive is larger than {} bytes", file, limit);
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Error::Format("writing {}: {}", file, std::strerror(errno));
      p += w;
      n -= static_cast<size_t>(w);
      written += static_cast<size_t>(w);
    }
    return {};
  }));
  return written;
}

}  // namespace vorn::platform
