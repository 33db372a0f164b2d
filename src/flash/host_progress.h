// The host's progress callback (the optional SetProgressCallback export):
// where it is kept, how events reach it, and the guard that keeps a callback
// from re-entering the engine.
#pragma once

#include <cstdint>
#include <string>

#include "quillon/plugin.h"

struct FwPackageDecision;

namespace hostprogress {

// Replaces the registration; a null function removes it.
void Register(QuillonProgressCallback callback, void* context);
bool Registered();

// True while a callback runs, on any thread. The exports refuse to work then.
bool InCallback();

// Sends one event to the registered callback (nothing without one). Fills in
// `size`; the texts must stay valid for the call.
void Emit(QuillonProgressEvent& event);

// The Emit* helpers below take the engine's UTF-8 texts and hand the host
// its own text form (UTF-16 on Windows), valid until the callback returns.

// One DECISION event for a package the image list examined.
void EmitDecision(const FwPackageDecision& decision);

// The image a flash session works on, as the IMAGE, STATUS and PERCENT
// events name it.
struct ImageInfo {
  uint32_t index = 0;  // 1-based
  uint32_t count = 0;
  std::string file;    // file name without the directory
  uint64_t bytes = 0;
};
void EmitImage(const ImageInfo& image);
void EmitStatus(const ImageInfo& image, const char* text);
void EmitPercent(const ImageInfo& image, int percent);

// The file name part of a path.
std::string FileNameOf(const std::string& path);

}  // namespace hostprogress
