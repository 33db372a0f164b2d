// Runs an external command-line tool with its output captured to a file, and
// turns that output into debug-log lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A new temporary file name (created empty) in the temporary directory, with
// the prefix "VRN"; when none can be made, "vrn%06ld.tmp" relative to the
// current directory from a process-wide counter.
std::string MakeTempFileName();

// Runs args[0] directly (never through a shell) with args[1..] as its
// arguments, standard input from /dev/null and standard output and error to
// `outputFile` (or discarded when empty). Waits up to 300000 ms on the scaled
// clock. Returns the tool's exit code, the Win32 error of a failed start, or
// 1460 when the tool ran too long (it is ended and reaped).
uint32_t RunCommand(const std::vector<std::string>& args, const std::string& outputFile);

// Writes the captured lines to the debug log at level 8 ("REST Tool: %s")
// between two separator lines, then deletes the file.
void LogToolOutput(const std::string& outputFile);
