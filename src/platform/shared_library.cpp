/*
 * Loads a library with dlopen and looks symbols up by name; a failed load makes every lookup null.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace vorn::platform {

SharedLibrary::SharedLibrary(const char* soname) : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  complete_ = handle_ != nullptr;
}

void* SharedLibrary::Symbol(const char* name) const {
  return handle_ ? dlsym(handle_, name) : nullptr;
}

}  // namespace vorn::platform
