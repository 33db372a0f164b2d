/*
 * Renders install progress in one of four modes: JSON lines, plain text lines, a single terminal
 * line redrawn in place, or nothing. Update takes image, status and percent events, and a change
 * of image index resets the per-image state. In terminal mode one line stays open: Draw rewrites
 * it after a carriage return and Finish ends it with a newline. Percent events are thinned out:
 * lines mode prints once per new tens step, and terminal mode redraws at most once per
 * kRedrawInterval unless 100% is reached. BarLine fits the terminal line to the width and adds
 * rate and time left while the upload status is active.
 */
#include "setup/progress_view.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

// The flash session's status text while it uploads the image.
constexpr const char* kUploadStatus = "Uploading image";

// Erases whatever a longer earlier draw left to the right of the new line.
constexpr const char* kClearToEnd = "\x1b[K";
// The bar starts at 24 cells and BarLine shrinks it down to 10 before it cuts any text.
constexpr int kBarWidth = 24;
constexpr int kMinimumBar = 10;

// Invalid UTF-8 is replaced instead of throwing, so an odd file name cannot abort the run.
std::string JsonLine(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Printable columns of a UTF-8 text (one per character).
size_t Columns(const std::string& text) {
  // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx). For example, a two-byte "é"
  // counts as one column, and a wide character also counts as one.
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Cuts just before the byte that starts character number columns+1, so a multibyte sequence is
// never split. A columns value of 0 gives "".
std::string CutToColumns(const std::string& text, size_t columns) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == columns) return text.substr(0, i);
    ++count;
  }
  return text;
}

// Control characters would move the cursor: the terminal shows them as blanks.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Only the C0 range and DEL are replaced. Bytes of 0x80 and above pass, so UTF-8 text
    // survives.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

}  // namespace

// Divides by 1024 up to GiB. For example, 1536 gives "1.5 KiB/s", 500 gives "500 B/s", and values
// past GiB stay in GiB.
std::string FormatRate(double bytesPerSecond) {
  static const char* const kUnits[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
  int unit = 0;
  while (bytesPerSecond >= 1024.0 && unit < 3) {
    bytesPerSecond /= 1024.0;
    ++unit;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, unit == 0 ? "%.0f %s" : "%.1f %s", bytesPerSecond, kUnits[unit]);
  return buffer;
}

std::string FormatDuration(double seconds) {
  // Rounds up, so 61.2 s shows "1:02". Zero or negative shows "0:00", and 3725 s shows "1:02:05".
  long total = seconds <= 0 ? 0 : static_cast<long>(std::ceil(seconds));
  char buffer[32];
  if (total >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld", total / 60, total % 60);
  }
  return buffer;
}

ProgressView::ProgressView(Mode mode, Writer writer, Clock clock, int columns)
    : mode_(mode), write_(std::move(writer)), clock_(std::move(clock)), columns_(columns < 20 ? 20 : columns) {}

std::string ProgressView::ImageTag() const {
  return "[" + std::to_string(imageIndex_) + "/" + std::to_string(imageCount_) + "]";
}

void ProgressView::Update(const ProgressUpdate& u) {
  if (mode_ == Mode::Off) return;
  // A status or percent event that carries a new index also starts a new image, even when no Image
  // event preceded it.
  bool newImage = u.kind == ProgressUpdate::Kind::Image || u.imageIndex != imageIndex_;
  if (newImage) {
    // Closes the previous image's bar line so that it stays on screen above the new one.
    if (mode_ == Mode::Terminal) Finish();
    imageIndex_ = u.imageIndex;
    imageCount_ = u.imageCount;
    imageBytes_ = u.imageBytes;
    file_ = u.file;
    status_.clear();
    percent_ = -1;
    uploading_ = false;
    lastDecade_ = 0;
  }
  double now = clock_();

  switch (u.kind) {
    case ProgressUpdate::Kind::Image:
      if (mode_ == Mode::Json) {
        write_(JsonLine({{"type", "image"}, {"image", u.imageIndex}, {"images", u.imageCount},
                         {"file", u.file}, {"bytes", u.imageBytes}}));
      } else if (mode_ == Mode::Lines) {
        write_("Flashing image " + std::to_string(u.imageIndex) + " of " + std::to_string(u.imageCount) + ": " +
               Printable(u.file) + "\n");
      } else {
        dirty_ = true;
        Draw();
      }
      return;

    case ProgressUpdate::Kind::Status:
      // A repeated status is dropped, but after an image change the same text is shown again.
      if (u.text == status_ && !newImage) return;
      status_ = u.text;
      percent_ = -1;
      lastDecade_ = 0;
      uploading_ = status_ == kUploadStatus;
      // The upload clock restarts on every status change, so the rate counts only from the start
      // of the current status.
      uploadStart_ = now;
          if (mode_ == Mode::Json) {
        write_(JsonLine({{"type", "status"}, {"image", imageIndex_}, {"images", imageCount_}, {"text", status_}}));
      } else if (mode_ == Mode::Lines) {
        write_(ImageTag() + " " + Printable(status_) + "\n");
      } else {
        dirty_ = true;
        Draw();
      }
      return;

    case ProgressUpdate::Kind::Percent: {
      // Clamped to 0..100. A percent equal to the last one is dropped.
      int p = u.percent < 0 ? 0 : (u.percent > 100 ? 100 : u.percent);
      if (p == percent_) return;
      percent_ = p;
      if (mode_ == Mode::Json) {
        write_(JsonLine({{"type", "progress"}, {"image", imageIndex_}, {"images", imageCount_}, {"percent", p}}));
      } else if (mode_ == Mode::Lines) {
        // lastDecade_ starts at 0, so 0–9% prints nothing. For the sequence 5, 12, 19, 23, only 12
        // and 23 are printed.
        if (p / 10 > lastDecade_) {
          lastDecade_ = p / 10;
          write_(ImageTag() + " " + Printable(status_) + ": " + std::to_string(p) + "%\n");
        }
      } else {
        dirty_ = true;
        // A negative lastDraw_ forces the first draw, and 100% is always drawn so the bar ends
        // full.
        if (p == 100 || lastDraw_ < 0 || now - lastDraw_ >= kRedrawInterval) Draw();
      }
      return;
    }
  }
}

std::string ProgressView::BarLine() const {
  std::string head = ImageTag() + " " + Printable(file_);
  std::string status = Printable(status_);
  std::string tail;
  if (percent_ >= 0) {
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d%%", percent_);
    tail = pct;
    // Bytes sent are estimated from the percent. For a 10 MiB image at 50% after 5 s this gives 1
    // MiB/s and "0:05 left".
    if (uploading_ && imageBytes_ > 0 && percent_ > 0) {
      double elapsed = clock_() - uploadStart_;
      double sent = static_cast<double>(imageBytes_) * percent_ / 100.0;
      // Below 0.05 s the rate would be meaningless, so only the percent is shown.
      if (elapsed > 0.05) {
        double rate = sent / elapsed;
        tail += "  " + FormatRate(rate);
        if (percent_ < 100 && rate > 0) {
          tail += "  " + FormatDuration((static_cast<double>(imageBytes_) - sent) / rate) + " left";
        }
      }
    }
  }
  // Fit the line to the terminal, one column short so it never wraps: the
  // bar shrinks first, then the status text, then the file name.
  size_t width = static_cast<size_t>(columns_ - 1);
  int bar = percent_ >= 0 ? kBarWidth : 0;
  auto render = [&](int barWidth, const std::string& h, const std::string& s) {
    std::string line = h;
    if (!s.empty()) line += "  " + s;
    if (percent_ >= 0) {
      line += "  [";
      // Integer division. At 50% a 24-cell bar gets 12 '#' and 12 '-'.
      int filled = barWidth * percent_ / 100;
      line += std::string(static_cast<size_t>(filled), '#');
      line += std::string(static_cast<size_t>(barWidth - filled), '-');
      line += "] " + tail;
    }
    return line;
  };
  std::string line = render(bar, head, status);
  while (Columns(line) > width && bar > kMinimumBar) line = render(--bar, head, status);
  if (Columns(line) > width) {
    size_t over = Columns(line) - width;
    // The status loses exactly the overflow. If the overflow exceeds the status, the status is
    // dropped entirely.
    size_t keep = Columns(status) > over ? Columns(status) - over : 0;
    line = render(bar, head, CutToColumns(status, keep));
  }
  // Last resort when head and tail alone are too wide: the line is cut from the end, losing the
  // tail first.
  if (Columns(line) > width) line = CutToColumns(line, width);
  return line;
}

void ProgressView::Draw() {
  // Draws only when something changed since the last draw, so a bare Finish adds no duplicate
  // redraw.
  if (mode_ != Mode::Terminal || !dirty_) return;
  write_("\r" + BarLine() + kClearToEnd);
  dirty_ = false;
  lineOpen_ = true;
  lastDraw_ = clock_();
}

void ProgressView::Finish() {
  if (mode_ != Mode::Terminal) return;
  Draw();
  // lineOpen_ ensures a single newline, however often Finish is called.
  if (lineOpen_) write_("\n");
  lineOpen_ = false;
}
