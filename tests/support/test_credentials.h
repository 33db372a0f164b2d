// Hands a plain user name and password to the channel library, as the
// component and stress tests and the benchmarks do against quillon-vmp.
#pragma once

#include <cstdint>
#include <string>

#include "chif/chif.h"

inline uint32_t UsePlainCredentials(const char* user, const char* password) {
  CHIF_CREDENTIALS c;
  c.credentialType = CHIF_CRED_PLAIN;
  std::string u = user, p = password;
  c.pszUserName = u.data();
  c.pszPassword = p.data();
  return ChifUseCredentials(&c);
}
