// Makes the C++ allocations of the calling thread fail on request, so a test
// can check what the engine does when memory runs out. Only `operator new`
// is affected (the binary that links failing_allocator.cpp replaces it);
// other threads and other binaries are not.
#pragma once

namespace oom {

// From now on, the calling thread's allocations fail once `allowed` more of
// them have succeeded (0: the next one fails).
void FailAllocationsAfter(long allowed);
// Allocations of the calling thread succeed again.
void StopFailing();
// True when an allocation of the calling thread was refused since the last
// FailAllocationsAfter.
bool RefusedAny();

}  // namespace oom
