/*
 * Keeps the one progress callback the host registers and turns image-list decisions and
 * flash-session reports into QuillonProgressEvent records for it. Register and Emit share the
 * callback and context pair under g_lock. Emit copies the pair and makes the call outside the
 * lock, so a callback that registers again or emits cannot block on it. EmitDecision, EmitImage,
 * EmitStatus and EmitPercent each build an event from BlankEvent and convert its texts into an
 * EventTexts on their own stack. Each then calls Emit before returning, so the text pointers stay
 * valid for the whole call. ActiveCallback counts the calls in progress for InCallback.
 */
#include "flash/host_progress.h"

#include <atomic>
#include <mutex>

#include "images/fw_image_list.h"
#include "support/debug_log.h"
#include "support/host_text.h"

// The image list's decision codes go to the host unchanged in e.decision, so each must equal its
// public constant.
static_assert(kFwImageSameVersion == QUILLON_DECISION_SAME);
static_assert(kFwImageUpgrade == QUILLON_DECISION_UPGRADE);
static_assert(kFwImageDowngrade == QUILLON_DECISION_DOWNGRADE);
static_assert(kFwImageNoMatchingDevice == QUILLON_DECISION_NO_MATCHING_DEVICE);

namespace hostprogress {

namespace {

// Registered from the host thread, read on the install thread: the pair is
// read and written under the lock, the call itself runs without it.
std::mutex g_lock;
QuillonProgressCallback g_callback = nullptr;
void* g_context = nullptr;

// Callbacks running now, on any thread.
std::atomic<int> g_active{0};

// The increment and decrement bracket the callback even when it throws, so InCallback stays exact;
// copying is deleted so one scope cannot decrement twice.
class ActiveCallback {
 public:
  ActiveCallback() { g_active.fetch_add(1, std::memory_order_acq_rel); }
  ~ActiveCallback() { g_active.fetch_sub(1, std::memory_order_acq_rel); }
  ActiveCallback(const ActiveCallback&) = delete;
  ActiveCallback& operator=(const ActiveCallback&) = delete;
};

// Unused text fields point at this empty host-form text instead of null, so the host can read
// every text field of any event.
const quillon_char kNoText[] = QUILLON_TEXT("");

// The texts of one event in the host's form; they live until the callback
// has returned.
struct EventTexts {
  HostString text, file, device, installedVersion, packagedVersion;
};

// Value-initialisation zeroes the numeric fields; percent stays -1 in every event except PERCENT
// ones, which overwrite it.
QuillonProgressEvent BlankEvent(uint32_t kind) {
  QuillonProgressEvent e{};
  e.kind = kind;
  e.percent = -1;
  e.text = kNoText;
  e.file = kNoText;
  e.device = kNoText;
  e.installedVersion = kNoText;
  e.packagedVersion = kNoText;
  return e;
}

// `texts` belongs to the caller because e.file points into it; it must outlive the Emit call.
QuillonProgressEvent ImageEvent(uint32_t kind, const ImageInfo& image, EventTexts& texts) {
  QuillonProgressEvent e = BlankEvent(kind);
  e.imageIndex = image.index;
  e.imageCount = image.count;
  e.imageBytes = image.bytes;
  texts.file = ToHostText(image.file);
  e.file = texts.file.c_str();
  return e;
}

}  // namespace

void Register(QuillonProgressCallback callback, void* context) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_callback = callback;
  // A null callback also clears the context, so no context pointer is kept without its callback.
  g_context = callback != nullptr ? context : nullptr;
}

bool Registered() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_callback != nullptr;
}

bool InCallback() { return g_active.load(std::memory_order_acquire) > 0; }

void Emit(QuillonProgressEvent& event) {
  QuillonProgressCallback callback;
  void* context;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    callback = g_callback;
    context = g_context;
  }
  // Without a registration the event is dropped and `size` stays unset.
  if (callback == nullptr) return;
  event.size = sizeof event;
  // Counted from before the call until Emit returns, the exception path included.
  ActiveCallback active;
  try {
    callback(context, &event);
  } catch (...) {
    // The contract forbids it; the engine carries on regardless.
    DEBUG_LOG(2, "Quillon!SetProgressCallback: Exception in the host's callback\n");
  }
}

void EmitDecision(const FwPackageDecision& decision) {
  // Checked first only to skip the text conversions; Emit reads the callback again, since it may
  // be removed in between.
  if (!Registered()) return;
  EventTexts texts;
  texts.text = ToHostText(decision.reason);
  texts.file = ToHostText(FileNameOf(decision.path));
  texts.device = ToHostText(decision.deviceId);
  texts.installedVersion = ToHostText(decision.installedVersion);
  texts.packagedVersion = ToHostText(decision.packagedVersion);
  QuillonProgressEvent e = BlankEvent(QUILLON_PROGRESS_DECISION);
  e.decision = decision.decision;
  e.updateFlags = decision.updateFlags;
  e.text = texts.text.c_str();
  e.file = texts.file.c_str();
  e.device = texts.device.c_str();
  e.installedVersion = texts.installedVersion.c_str();
  e.packagedVersion = texts.packagedVersion.c_str();
  Emit(e);
}

void EmitImage(const ImageInfo& image) {
  if (!Registered()) return;
  EventTexts texts;
  QuillonProgressEvent e = ImageEvent(QUILLON_PROGRESS_IMAGE, image, texts);
  Emit(e);
}

void EmitStatus(const ImageInfo& image, const char* text) {
  if (!Registered()) return;
  EventTexts texts;
  QuillonProgressEvent e = ImageEvent(QUILLON_PROGRESS_STATUS, image, texts);
  // A null text is sent as an empty string.
  texts.text = ToHostText(text != nullptr ? text : "");
  e.text = texts.text.c_str();
  Emit(e);
}

void EmitPercent(const ImageInfo& image, int percent) {
  if (!Registered()) return;
  EventTexts texts;
  QuillonProgressEvent e = ImageEvent(QUILLON_PROGRESS_PERCENT, image, texts);
  // Clamped to 0..100: -5 becomes 0, 130 becomes 100.
  e.percent = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
  Emit(e);
}

std::string FileNameOf(const std::string& path) {
  // Both separators count on every platform: "a/b\\c.bin" gives "c.bin"; a path without one comes
  // back whole, and a trailing separator gives "".
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace hostprogress
