// The flash session the install worker runs: the base session, whose status
// texts and percentages also reach the host's progress callback, preceded by
// one IMAGE event that says which image of how many is being flashed.
#pragma once

#include <cstdint>
#include <string>

#include "flash/host_progress.h"
#include "mp/flasher.h"

class FwImageList;
struct FwImage;

// The 1-based position of `image` in the list, as the host counts images; 0
// when it is not in the list.
uint32_t ImageNumber(const FwImageList& list, const FwImage& image);

class ProgressFlasher : public Vex::Quillon::Flasher {
 public:
  // `index` is 1-based; `bytes` is what the upload sends.
  ProgressFlasher(uint32_t index, uint32_t count, const std::string& imagePath, uint64_t bytes);

  // Both still log as the base does.
  void ReportStatus(const char* text) override;
  void ReportProgress(int percent) override;

 private:
  void Announce();

  hostprogress::ImageInfo image_;
  bool announced_ = false;
};
