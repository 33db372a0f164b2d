// What quillon-setup shows while the engine flashes: a bar redrawn in place
// on a terminal, plain lines otherwise, JSON lines with --json, or nothing
// with --quiet.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// One progress event of the engine, copied out of the callback's record.
struct ProgressUpdate {
  enum class Kind { Image, Status, Percent };
  Kind kind = Kind::Status;
  uint32_t imageIndex = 0;
  uint32_t imageCount = 0;
  uint64_t imageBytes = 0;
  int percent = 0;
  std::string file;
  std::string text;
};

class ProgressView {
 public:
  enum class Mode { Off, Terminal, Lines, Json };
  using Writer = std::function<void(const std::string&)>;
  using Clock = std::function<double()>;  // seconds, monotonic

  // `columns` is the terminal's width (Terminal mode only).
  ProgressView(Mode mode, Writer writer, Clock clock, int columns = 80);

  void Update(const ProgressUpdate& update);
  // Draws what a rate-limited redraw held back and ends the bar's line, so
  // that what follows starts on a line of its own. Safe to call repeatedly.
  void Finish();

  // A terminal bar is not redrawn more often than this, except when the
  // image or the status changes or the percentage reaches 100.
  static constexpr double kRedrawInterval = 0.1;

 private:
  void Draw();
  std::string BarLine() const;
  std::string ImageTag() const;

  Mode mode_;
  Writer write_;
  Clock clock_;
  int columns_;

  uint32_t imageIndex_ = 0;
  uint32_t imageCount_ = 0;
  uint64_t imageBytes_ = 0;
  std::string file_;
  std::string status_;
  int percent_ = -1;
  int lastDecade_ = 0;          // Lines: the last tenth written for this status
  bool uploading_ = false;      // the status is the upload's
  double uploadStart_ = 0;
  double lastDraw_ = -1;
  bool dirty_ = false;          // Terminal: something not drawn yet
  bool lineOpen_ = false;       // Terminal: the bar's line is not ended yet
};

// "1.5 MiB/s" and "2:05" as the bar shows them.
std::string FormatRate(double bytesPerSecond);
std::string FormatDuration(double seconds);
