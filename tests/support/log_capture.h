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

  std::string Text() const { return ReadTextModeFile(dir_.File("debug.log")); }
  bool Has(const std::string& line) const { return Text().find(line) != std::string::npos; }
  // Position of `line` in the log, npos when absent.
  size_t Find(const std::string& line) const { return Text().find(line); }

 private:
  TempDir dir_;
};
