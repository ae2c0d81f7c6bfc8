// Taking the program out of a build's archive. Any bytes, as either kind of
// archive: an answer or an error, never a crash. Archives written from
// fuzzed entries (files, directories, links, the same name twice, the name
// at any depth): exactly the bytes of the first regular file of that name,
// or "vorn is not in the archive" when there is none.
#include <archive.h>
#include <archive_entry.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "platform/archive.hpp"

namespace {

using vorn::platform::ArchiveKind;

const char* const kNames[] = {"vorn",  "bin/vorn", "a/b/vorn", "vorn/",  "vorn.exe",
                              "xvorn", "bin/",     "README",   "./vorn", "VORN"};

struct written {
  std::string bytes;
  std::optional<std::string> want;  // the first regular file named vorn
  std::string entries;              // what was written, for a failure's report
};

written build(FuzzedDataProvider& in, ArchiveKind kind) {
  written w;
  struct archive* a = archive_write_new();
  if (kind == ArchiveKind::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  std::string buf(64 << 10, '\0');  // room for six entries of 2000 bytes
  size_t used = 0;
  FUZZ_CHECK(archive_write_open_memory(a, buf.data(), buf.size(), &used) == ARCHIVE_OK, "no archive opened");
  for (int i = 0, n = in.ConsumeIntegralInRange(0, 6); i < n; ++i) {
    std::string path = kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
    std::string body = in.ConsumeRandomLengthString(2000);
    int type = in.ConsumeIntegralInRange(0, kind == ArchiveKind::Zip ? 2 : 3);
    // A name ending in "/" reads back as a directory whatever was written;
    // the bytes written for it would hide the entries after it.
    if (path.back() == '/') type = 1;
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_perm(e, 0755);
    switch (type) {
      case 0:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
        break;
      case 1:
        archive_entry_set_filetype(e, AE_IFDIR);
        body.clear();
        break;
      case 2:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, "elsewhere");
        body.clear();
        break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, "README");
        archive_entry_set_size(e, 0);
        body.clear();
        break;
    }
    FUZZ_CHECK(archive_write_header(a, e) == ARCHIVE_OK, "an entry does not write");
    if (!body.empty()) {
      FUZZ_CHECK(archive_write_data(a, body.data(), body.size()) == static_cast<la_ssize_t>(body.size()),
                 "an entry's bytes do not write");
    }
    archive_entry_free(e);
    w.entries += path + " type " + std::to_string(type) + " size " + std::to_string(body.size()) + "\n";
    std::string_view base = std::string_view(path).substr(path.find_last_of('/') + 1);
    if (!w.want && base == "vorn" && type == 0) w.want = body;
  }
  FUZZ_CHECK(archive_write_close(a) == ARCHIVE_OK, "the archive does not close");
  archive_write_free(a);
  buf.resize(used);
  w.bytes = std::move(buf);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ArchiveKind kind = data[0] & 1 ? ArchiveKind::Zip : ArchiveKind::TarGz;
  if (data[0] & 2) {
    FuzzedDataProvider in(data + 1, size - 1);
    written w = build(in, kind);
    auto got = vorn::platform::extractBinary(w.bytes, kind, "vorn");
    if (got.Ok() != w.want.has_value() || (got.Ok() && *got != *w.want)) {
      std::fprintf(stderr, "%s archive of:\n%s", kind == ArchiveKind::Zip ? "zip" : "tar.gz", w.entries.c_str());
      if (!got.Ok()) std::fprintf(stderr, "error: %s\n", got.Err().Text().c_str());
    }
    if (w.want) {
      FUZZ_CHECK(got.Ok(), "the file in the archive was not found");
      FUZZ_CHECK(*got == *w.want, "the file's bytes are not those written");
    } else {
      FUZZ_CHECK(!got.Ok() && got.Err().Text() == "vorn is not in the archive", "a file that is not there was found");
    }
    return 0;
  }
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto got = vorn::platform::extractBinary(bytes, kind, "vorn");
  if (!got.Ok()) FUZZ_CHECK(!got.Err().Text().empty(), "an error without a message");
  return 0;
}
