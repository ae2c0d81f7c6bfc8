/*
 * Opens shared libraries and keeps their handles in one process-wide list guarded by a mutex.
 * LoadNetLibraries fills it and NetFunction then searches it by symbol name, so a lookup before
 * any successful open gives null.
 */
#include "platform/net_libraries.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include "platform/shared_library.hpp"

namespace vorn::platform {

namespace {

// libcurl first: it brings OpenSSL along, so the other two are found loaded.
constexpr WantedLibrary kNetLibraries[] = {
    {"libcurl.so.4", "libcurl", "libcurl4"},
    {"libssl.so.3", "OpenSSL", "libssl3"},
    {"libcrypto.so.3", "OpenSSL", "libssl3"},
};

std::vector<std::unique_ptr<SharedLibrary>>& opened() {
  static std::vector<std::unique_ptr<SharedLibrary>> libs;
  return libs;
}

std::mutex& openedMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Error OpenLibraries(std::span<const WantedLibrary> wanted) {
  // Gathered here first, so that when the second library fails to open, the first is not added to
  // the shared list.
  std::vector<std::unique_ptr<SharedLibrary>> libs;
  for (const WantedLibrary& w : wanted) {
    auto lib = std::make_unique<SharedLibrary>(w.soname);
    if (!lib->Open()) {
      return Error::Format("cannot make requests or check signatures: {} ({}) is not installed", w.name, w.package);
    }
    libs.push_back(std::move(lib));
  }
  std::lock_guard lk(openedMutex());
  for (auto& lib : libs) opened().push_back(std::move(lib));
  return {};
}

Error LoadNetLibraries() {
  static std::once_flag once;
  static Error result;
  // A failure is kept too: later calls return the stored error without trying again.
  std::call_once(once, [] { result = OpenLibraries(kNetLibraries); });
  return result;
}

void* NetFunction(const char* name) {
  std::lock_guard lk(openedMutex());
  // Searched in the order they were added; the first match wins.
  for (const auto& lib : opened()) {
    if (void* fn = lib->Symbol(name)) return fn;
  }
  return nullptr;
}

}  // namespace vorn::platform
