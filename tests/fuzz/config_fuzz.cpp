// The contexts file as anyone could have written it. Loading never fails and
// always leaves a current context that exists; a file that loads cleanly can
// be saved, and what was saved loads back as the same contexts and is
// written again byte for byte.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "fuzz_check.hpp"

namespace {

std::string dir;

std::string fileText() {
  std::ifstream in(dir + "/config.json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(std::string_view text) {
  std::ofstream out(dir + "/config.json", std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool same(const vorn::config::Config& a, const vorn::config::Config& b) {
  return a.URL == b.URL && a.Token == b.Token && a.TokenExpires == b.TokenExpires && a.Username == b.Username &&
         a.Account == b.Account && a.Certificate == b.Certificate && a.extra == b.extra && a.Name() == b.Name();
}

bool same(const vorn::config::File& a, const vorn::config::File& b) {
  if (a.CurrentContext != b.CurrentContext || a.extra != b.extra || a.Contexts.size() != b.Contexts.size()) {
    return false;
  }
  for (const auto& [name, c] : a.Contexts) {
    auto it = b.Contexts.find(name);
    if (it == b.Contexts.end() || !same(c, it->second)) return false;
  }
  return true;
}

void removeDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // On a memory file system where there is one: saves sync to disk.
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string tmpl = base + "/vorn-config-fuzz-XXXXXX";
  FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr, "no temporary directory");
  dir = tmpl;
  setenv("VORN_CONFIG_DIR", dir.c_str(), 1);
  std::atexit(removeDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    writeFile(std::string_view(reinterpret_cast<const char*>(data), size));
    vorn::config::File f = vorn::config::LoadFile();
    FUZZ_CHECK(!f.Contexts.empty(), "no context after loading");
    FUZZ_CHECK(f.Contexts.count(f.CurrentContext) == 1, "the current context does not exist");
    for (const auto& [name, c] : f.Contexts) {
      FUZZ_CHECK(c.Name() == name, "a context does not know its name");
      std::string url = vorn::config::NormalizeURL(c.URL);
      FUZZ_CHECK(url.empty() || url.back() != '/', "a normalised address ends in /");
    }
    if (f.damaged) {
      // A damaged file is never written over.
      FUZZ_CHECK(!f.Save().Ok(), "a damaged file was saved over");
      FUZZ_CHECK(fileText() == std::string_view(reinterpret_cast<const char*>(data), size),
                 "a damaged file was changed");
      return 0;
    }
    vorn::Error err = f.Save();
    FUZZ_CHECK(err.Ok(), "a file that loaded cleanly could not be saved");
    std::string saved = fileText();
    vorn::config::File g = vorn::config::LoadFile();
    FUZZ_CHECK(!g.damaged, "a saved file reads as damaged");
    FUZZ_CHECK(same(f, g), "a saved file reads back different");
    FUZZ_CHECK(g.Save().Ok(), "a file read back could not be saved");
    FUZZ_CHECK(fileText() == saved, "saving what was read back wrote other text");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    FUZZ_CHECK(false, "the contexts file threw");
  }
  return 0;
}
