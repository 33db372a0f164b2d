// The few POSIX calls the unit tests use, for their Windows build (included
// before every test source there). The environment is changed through the C
// runtime, which also changes the process's own environment block, the one
// the engine reads with GetEnvironmentVariableW.
#pragma once

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <stdlib.h>

#include <cstring>
#include <random>
#include <string>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable.
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// Replaces the trailing XXXXXX with random letters and creates the folder.
inline char* mkdtemp(char* pattern) {
  size_t n = std::strlen(pattern);
  if (n < 6) return nullptr;
  static thread_local std::mt19937 random(std::random_device{}());
  const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = n - 6; i < n; ++i) pattern[i] = letters[random() % (sizeof letters - 1)];
    if (_mkdir(pattern) == 0) return pattern;
  }
  return nullptr;
}
#endif
