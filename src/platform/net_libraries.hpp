// The HTTP and TLS libraries (libcurl and OpenSSL), loaded the first time a
// request, a TLS check, a signature or a hash needs them: a command that
// makes none (help, completion, contexts) starts without them and the thirty
// libraries they bring.
#pragma once

#include <span>

#include "core/error.hpp"

namespace vorn::platform {

// Loads them, once; every later call gives the same answer. The error names
// the package that is missing.
Error LoadNetLibraries();

// The function `name` of one of them once loaded, or null.
void* NetFunction(const char* name);

// A library wanted, and the package that installs it.
struct WantedLibrary {
  const char* soname;
  const char* name;
  const char* package;
};

// Opens each of `wanted` in order; the first that will not open is the error.
Error OpenLibraries(std::span<const WantedLibrary> wanted);

}  // namespace vorn::platform
