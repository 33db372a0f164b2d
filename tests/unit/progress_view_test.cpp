// quillon-setup's progress display: the terminal bar, plain lines and JSON
// lines, driven by a clock of the test's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "setup/progress_view.h"

namespace {

// Every view made here writes into out and reads time from now. A test moves the clock by
// assigning now, with no real waiting.
class ProgressViewTest : public ::testing::Test {
 protected:
  ProgressView Make(ProgressView::Mode mode, int columns = 100) {
    return ProgressView(
        mode, [this](const std::string& s) { out += s; }, [this] { return now; }, columns);
  }
  static ProgressUpdate Image(uint32_t n, uint32_t m, const char* file, uint64_t bytes) {
    ProgressUpdate u;
    u.kind = ProgressUpdate::Kind::Image;
    u.imageIndex = n;
    u.imageCount = m;
    u.file = file;
    u.imageBytes = bytes;
    return u;
  }
  static ProgressUpdate Status(const char* text) {
    ProgressUpdate u;
    u.kind = ProgressUpdate::Kind::Status;
    u.imageIndex = 1;
    u.imageCount = 1;
    u.file = "rom.bin";
    u.imageBytes = 10 * 1024 * 1024;
    u.text = text;
    return u;
  }
  static ProgressUpdate Percent(int p) {
    ProgressUpdate u = Status("");
    u.kind = ProgressUpdate::Kind::Percent;
    u.percent = p;
    return u;
  }
  // Splits out at each newline. Text after the last newline still forms a final line, so a
  // terminal redraw with no newline shows up as one line.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      lines.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  std::string out;
  double now = 0;
};

// In Lines mode a percent line appears only when the tens digit rises above the last one printed.
// After the status line, 0 to 9 stay silent. 12 prints but 15 does not; 21 and 45 print but 46
// does not. A new status starts the count again, so 10 prints once under "Updating firmware".
TEST_F(ProgressViewTest, PlainLinesPerStatusAndTenPercent) {
  ProgressView view = Make(ProgressView::Mode::Lines);
  view.Update(Image(1, 1, "rom.bin", 10 * 1024 * 1024));
  view.Update(Status("Uploading image"));
  for (int p : {0, 3, 6, 9, 12, 15, 21, 45, 46, 99, 100}) view.Update(Percent(p));
  view.Update(Status("Updating firmware"));
  // An unchanged status text writes nothing.
  view.Update(Status("Updating firmware"));  // repeated: no line
  for (int p : {0, 10, 10, 35, 100}) view.Update(Percent(p));
  view.Finish();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Flashing image 1 of 1: rom.bin", "[1/1] Uploading image",
                                               "[1/1] Uploading image: 12%", "[1/1] Uploading image: 21%",
                                               "[1/1] Uploading image: 45%", "[1/1] Uploading image: 99%",
                                               "[1/1] Uploading image: 100%", "[1/1] Updating firmware",
                                               "[1/1] Updating firmware: 10%", "[1/1] Updating firmware: 35%",
                                               "[1/1] Updating firmware: 100%"}));
}

TEST_F(ProgressViewTest, TerminalRedrawsInPlaceAndRateLimits) {
  ProgressView view = Make(ProgressView::Mode::Terminal, 100);
  view.Update(Image(1, 2, "rom.bin", 10 * 1024 * 1024));
  view.Update(Status("Uploading image"));
  now = 1.0;
  // 10% of 10 MiB after 1 s gives 1 MiB/s. The remaining 9 MiB at that rate gives 9 s. The 24-cell
  // bar shows 2 filled cells for 10% (2.4 rounded down).
  view.Update(Percent(10));  // 1 MiB in 1 s: 9 s left
  // Keeps the last redraw, from its carriage return to the end of out.
  std::string first = out.substr(out.rfind('\r'));
  EXPECT_EQ(first, "\r[1/2] rom.bin  Uploading image  [##----------------------]  10%  1.0 MiB/s  0:09 left\x1b[K");
  size_t draws = std::count(out.begin(), out.end(), '\r');
  now = 1.05;
  // 0.05 s after the last draw the update is dropped. At 0.2 s it is drawn, so the redraw interval
  // lies between the two.
  view.Update(Percent(11));  // within the interval: held back
  EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\r')), draws);
  now = 1.2;
  view.Update(Percent(12));
  EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\r')), draws + 1);
  // 100% bypasses the rate limit. It still ends with no newline, because the terminal line is
  // redrawn in place.
  view.Update(Percent(100));  // always drawn
  EXPECT_NE(out.find("[########################] 100%"), std::string::npos);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  view.Update(Status("Updating firmware"));
  EXPECT_NE(out.rfind("\r[1/2] rom.bin  Updating firmware\x1b[K"), std::string::npos);
  // The next image starts a line of its own.
  view.Update(Image(2, 2, "cpld.bin", 1000));
  // The new image writes a newline before its first carriage return, so the finished image's line
  // stays on screen.
  EXPECT_NE(out.find("Updating firmware\x1b[K\n\r[2/2] cpld.bin"), std::string::npos) << out;
  view.Finish();
  // The second Finish adds nothing. The two newlines come from the image change and the first
  // Finish.
  view.Finish();
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

// Every redraw, counted from after its carriage return to the erase sequence, must be shorter than
// the width, so the cursor never reaches the last column. At 20 columns the long file name has to
// be cut.
TEST_F(ProgressViewTest, TerminalLineNeverWraps) {
  for (int columns : {20, 40, 60, 80}) {
    out.clear();
    ProgressView view = Make(ProgressView::Mode::Terminal, columns);
    view.Update(Image(1, 1, "a-rather-long-package-file-name-2.12.bin", 1 << 20));
    view.Update(Status("Firmware update completed successfully"));
    view.Update(Percent(57));
    view.Finish();
    size_t at = 0;
    while ((at = out.find('\r', at)) != std::string::npos) {
      size_t end = out.find("\x1b[K", at);
      ASSERT_NE(end, std::string::npos);
      EXPECT_LT(end - at - 1, static_cast<size_t>(columns)) << columns << ": " << out.substr(at + 1, end - at - 1);
      at = end;
    }
  }
}

// Json mode writes one object per line, with a "type" of image, status or progress. The repeated
// 50% adds no line, so three lines are expected. Off mode must write nothing at all.
TEST_F(ProgressViewTest, JsonLinesAndOffMode) {
  ProgressView json = Make(ProgressView::Mode::Json);
  json.Update(Image(1, 2, "rom.bin", 300));
  json.Update(Status("Uploading image"));
  json.Update(Percent(50));
  json.Update(Percent(50));  // unchanged: no line
  json.Finish();
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  auto image = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(image["type"], "image");
  EXPECT_EQ(image["image"], 1);
  EXPECT_EQ(image["images"], 2);
  EXPECT_EQ(image["file"], "rom.bin");
  EXPECT_EQ(image["bytes"], 300);
  auto status = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(status["type"], "status");
  EXPECT_EQ(status["text"], "Uploading image");
  auto progress = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(progress["type"], "progress");
  EXPECT_EQ(progress["percent"], 50);

  out.clear();
  ProgressView off = Make(ProgressView::Mode::Off);
  off.Update(Image(1, 1, "rom.bin", 1));
  off.Update(Status("Uploading image"));
  off.Update(Percent(50));
  off.Finish();
  EXPECT_EQ(out, "");
}

// Rates below 1024 B/s stay in bytes; 1536 becomes 1.5 KiB/s, with one decimal. Durations round up
// to whole seconds (9.2 shows as 0:10). Hours appear only when present: 3725 s is 1 h 2 min 5 s.
TEST(ProgressFormat, RateAndDuration) {
  EXPECT_EQ(FormatRate(512), "512 B/s");
  EXPECT_EQ(FormatRate(1536), "1.5 KiB/s");
  EXPECT_EQ(FormatRate(3.25 * 1024 * 1024), "3.2 MiB/s");
  EXPECT_EQ(FormatDuration(0), "0:00");
  EXPECT_EQ(FormatDuration(9.2), "0:10");
  EXPECT_EQ(FormatDuration(125), "2:05");
  EXPECT_EQ(FormatDuration(3725), "1:02:05");
}

}  // namespace
