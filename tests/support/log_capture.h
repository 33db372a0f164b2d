// Sends the debug log, at level 10, to a file of the test's own and gives its
// text back; restores the log's defaults afterwards.
#pragma once

#include <cstdlib>
#include <string>

#include "support/debug_log.h"
#include "support/temp_dir.h"

class LogCapture {
 public:
  LogCapture() {
    DebugConfigure();
    DebugReset();
    setenv("QCAPDEBUGLEVEL", "10", 1);
    unsetenv("QCAPDEBUGLOG");
    DebugSetEnabled(true);
    DebugSetPrefix("QCAP");
    DebugSetDefaultFile(dir_.File("debug.log"));
    DebugConfigure();
    DebugSetDebuggerCopy(false);
  }
  ~LogCapture() {
    DebugConfigure();
    DebugReset();
    unsetenv("QCAPDEBUGLEVEL");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The log is a text-mode file: on Windows its lines end in CR LF, read
  // back here as LF so the same expectations hold on both systems.
  std::string Text() const {
    std::string text = ReadFileText(dir_.File("debug.log"));
#ifdef _WIN32
    std::string lf;
    lf.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      lf += text[i];
    }
    text.swap(lf);
#endif
    return text;
  }
  bool Has(const std::string& line) const { return Text().find(line) != std::string::npos; }
  // Position of `line` in the log, npos when absent.
  size_t Find(const std::string& line) const { return Text().find(line); }

 private:
  TempDir dir_;
};
