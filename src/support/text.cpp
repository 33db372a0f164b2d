/*
 * Cuts UTF-8 at a sequence boundary and compares texts, folding only ASCII a to z.
 */
#include "support/text.h"

#include <cstdint>

void CutUtf8(std::string& text, size_t max) { text.resize(Utf8CutLength(text, max)); }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // A byte-by-byte match needs equal lengths.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}
