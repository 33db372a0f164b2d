// Feeds arbitrary text to the credentials file reader, plain and encoded, and
// to the decoder of the encoded form. What a file gives is stored as the
// library would store it and decoded again; a plain value must come back as
// it was. Strings handed to mbed TLS (Base64) have guard bytes after them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chif/chif.h"
#include "chif/chif_internal.h"
#include "fuzz_support.h"
#include "support/win32_status.h"

namespace {

// The stored record decodes back to what was stored in plain.
void CheckStored(const CHIF_CREDENTIALS& loaded) {
  if (ChifUseCredentials(&loaded) != win32::ERROR_SUCCESS) return;
  char* user = nullptr;
  char* password = nullptr;
  bool decoded = ChifDecodeStoredCredentials(&user, &password);
  if (decoded && loaded.credentialType == CHIF_CRED_PLAIN &&
      (std::strcmp(user, loaded.pszUserName) != 0 || std::strcmp(password, loaded.pszPassword) != 0)) {
    std::abort();
  }
  ChifFreeSecretString(user);
  ChifFreeSecretString(password);
  ChifReleaseStoredCredentials();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file("credentials");

  // The file: directives, comments, either format.
  file.Set(data, size);
  CHIF_CREDENTIALS loaded;
  uint32_t r = ChifLoadCredentialsFromFile(&loaded, file.Path().c_str());
  if (r == win32::ERROR_SUCCESS) {
    if (loaded.pszUserName == nullptr || loaded.pszPassword == nullptr) std::abort();
    if (loaded.credentialType != CHIF_CRED_PLAIN && loaded.credentialType != CHIF_CRED_ENCODED) std::abort();
    CheckStored(loaded);
  } else if (loaded.pszUserName != nullptr || loaded.pszPassword != nullptr) {
    std::abort();  // a refused file leaves nothing behind
  }
  ChifFreeLoadedCredentials(&loaded);

  // The input as one encoded value, and as a plain one that is encoded and
  // decoded again.
  GuardedBuffer text = GuardedText(data, size);
  char* decoded = ChifDecodeString(text.chars());
  text.Check();
  ChifFreeSecretString(decoded);
  char* encoded = ChifEncodeString(text.chars());
  text.Check();
  if (encoded != nullptr) {
    char* back = ChifDecodeString(encoded);
    if (back == nullptr || std::strcmp(back, text.chars()) != 0) std::abort();
    ChifFreeSecretString(back);
    ChifFreeSecretString(encoded);
  } else if (text.chars()[0] != '\0') {
    std::abort();  // only an empty text has no encoded form
  }
  return 0;
}
