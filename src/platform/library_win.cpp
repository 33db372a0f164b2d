// Loading a library on Windows.
// (Built only for Windows; the guard keeps a build that compiles every source
// file working.)
#ifdef _WIN32

#include "platform/win_text.h"

#include <cstdio>

#include "platform/library.h"

namespace platform {

namespace {

// "<code>: <system text>", e.g. "126: The specified module could not be found."
std::string DescribeError(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message;
  if (n > 0 && text != nullptr) message.assign(text, n);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  char number[16];
  std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(code));
  std::string result = number;
  result += ": ";
  result += message.empty() ? std::string("unknown error") : WideToUtf8(message);
  return result;
}

}  // namespace

SharedLibrary::~SharedLibrary() { Close(); }

bool SharedLibrary::Open(const std::string& path) {
  Close();
  error_.clear();
  HMODULE module = LoadLibraryW(Utf8ToWide(path).c_str());
  if (module == nullptr) {
    error_ = DescribeError(GetLastError());
    return false;
  }
  handle_ = module;
  return true;
}

void SharedLibrary::Close() {
  if (handle_ != nullptr) {
    FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
  }
}

void* SharedLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace platform

#endif  // _WIN32
