// The processor's vector registers as a place where secrets linger: string
// and copy routines move text through them, and the dynamic linker's lazy
// binding saves all of them on the stack the first time a function is
// called, long after the memory that held the secret was wiped.
#pragma once

namespace platform {

// Zeroes every vector register this processor has (x86-64: xmm/ymm/zmm,
// 16 or 32 of them); does nothing on other processors. Call it after code
// that handled a secret, on the same thread.
void ClearVectorRegisters();

}  // namespace platform
