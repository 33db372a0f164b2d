#include "flash/progress_flasher.h"

#include "images/fw_image_list.h"

uint32_t ImageNumber(const FwImageList& list, const FwImage& image) {
  for (size_t i = 0; i < list.images.size(); ++i) {
    if (list.images[i].get() == &image) return static_cast<uint32_t>(i + 1);
  }
  return 0;
}

ProgressFlasher::ProgressFlasher(uint32_t index, uint32_t count, const std::string& imagePath, uint64_t bytes) {
  image_.index = index;
  image_.count = count;
  image_.file = hostprogress::FileNameOf(imagePath);
  image_.bytes = bytes;
}

// The first report of a session announces the image, so the host hears of it
// before anything else of that session.
void ProgressFlasher::Announce() {
  if (announced_) return;
  announced_ = true;
  hostprogress::EmitImage(image_);
}

void ProgressFlasher::ReportStatus(const char* text) {
  Flasher::ReportStatus(text);
  Announce();
  hostprogress::EmitStatus(image_, text);
}

void ProgressFlasher::ReportProgress(int percent) {
  Flasher::ReportProgress(percent);
  Announce();
  hostprogress::EmitPercent(image_, percent);
}
