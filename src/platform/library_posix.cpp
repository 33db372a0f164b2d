/*
 * Loads a shared library with dlopen, resolving every symbol at load time and keeping its symbols
 * local; Open first closes any library already held, and so does the destructor.
 */
#include "platform/library.h"

#include <dlfcn.h>

namespace platform {

SharedLibrary::~SharedLibrary() { Close(); }

bool SharedLibrary::Open(const std::string& path) {
  Close();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* e = dlerror();
    // dlerror can return null, so a fixed text keeps Error() non-empty after a failure.
    error_ = e ? e : "unknown error";
    return false;
  }
  return true;
}

void SharedLibrary::Close() {
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

void* SharedLibrary::Symbol(const char* name) const {
  return handle_ ? dlsym(handle_, name) : nullptr;
}

}  // namespace platform
