#include "support/tool_runner.h"

#include <cstdio>
#include <memory>

#include "platform/platform.h"
#include "platform/process.h"
#include "support/debug_log.h"
#include "support/win32_status.h"

namespace {

constexpr const char* kTempPrefix = "VRN";
// How long one tool run may take, on the scaled clock.
constexpr uint64_t kToolTimeLimitMs = 300000;
// How long a tool past its limit gets to stop after it was asked to.
constexpr uint64_t kToolGraceMs = 5000;

// The captured output is read in pieces of at most this many characters: a
// line of up to 4093 characters arrives whole with its line end, a longer
// one in pieces that are logged one by one.
constexpr size_t kOutputPieceChars = 4094;

constexpr const char* kOutputSeparator =
    "REST Tool: ============================================================\n";

// Counter of the fallback names; only the install thread makes names.
long g_tempCounter = 0;

// Reads the next piece of a text file the way a text-mode stream does on the
// tool's home platform, where CR LF reads as one LF: up to and including the
// next LF, at most `limit` characters. False at the end of the file.
bool ReadPiece(std::FILE* file, size_t limit, std::string& piece) {
  piece.clear();
  int c;
  while (piece.size() < limit && (c = std::fgetc(file)) != EOF) {
    if (c == '\r') {
      int next = std::fgetc(file);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        std::ungetc(next, file);
      }
    }
    piece.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !piece.empty();
}

}  // namespace

std::string MakeTempFileName() {
  std::string name = platform::CreateTempFile(platform::TempDirectory(), kTempPrefix);
  if (!name.empty()) return name;
  char fallback[32];
  std::snprintf(fallback, sizeof fallback, "vrn%06ld.tmp", g_tempCounter++);
  return fallback;
}

uint32_t RunCommand(const std::vector<std::string>& args, const std::string& outputFile) {
  platform::ChildProcess tool;
  uint32_t rc = tool.Start(args, outputFile);
  if (rc != win32::ERROR_SUCCESS) return rc;
  uint32_t exitCode = 0;
  if (tool.Wait(kToolTimeLimitMs, &exitCode)) return exitCode;
  // A tool past its limit is not left running (nor as a zombie of the host).
  tool.Terminate(kToolGraceMs);
  return win32::ERROR_TIMEOUT;
}

void LogToolOutput(const std::string& outputFile) {
  DEBUG_LOG(8, "%s", kOutputSeparator);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::OpenFileStream(outputFile.c_str(), "rb"), &std::fclose);
  if (file) {
    std::string piece;
    while (ReadPiece(file.get(), kOutputPieceChars, piece)) {
      while (!piece.empty() && (piece.back() == '\r' || piece.back() == '\n')) piece.pop_back();
      DEBUG_LOG(8, "REST Tool: %s\n", piece.c_str());
    }
    file.reset();
  }
  DEBUG_LOG(8, "%s", kOutputSeparator);
  platform::RemoveFile(outputFile);
}
