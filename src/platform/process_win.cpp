// Windows implementation of child processes and temporary files.
// (Built only for Windows; the guard keeps a build that compiles every source
// file working.)
#ifdef _WIN32

#include "platform/win_text.h"  // the Win32 error codes come from here

#include <memory>

#include "platform/platform.h"
#include "platform/process.h"

namespace platform {

namespace {

constexpr uint64_t kWaitForever = ~uint64_t{0} / 2;
// Exit code of a process ended by Terminate.
constexpr UINT kTerminatedExitCode = 1;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The attribute list that names the only handles the child inherits.
class InheritList {
 public:
  bool Init(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<unsigned char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    list_ = list;
    return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                     nullptr, nullptr) != 0;
  }
  ~InheritList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job whose processes all end when its last handle is closed: if the host
// goes away, so do the tool and whatever the tool started.
HANDLE MakeJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// Closes the job. After a normal end, whatever the tool left running on
// purpose keeps running, as it does on POSIX; Terminate has ended it all
// before.
void CloseJob(HANDLE job) {
  if (job == nullptr) return;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  CloseHandle(job);
}

}  // namespace

std::string CreateTempFile(const std::string& directory, const std::string& prefix) {
  // GetTempFileNameW creates the file; it takes the first three characters
  // of the prefix and a hexadecimal number: "VRN1A2B.tmp".
  wchar_t name[MAX_PATH + 1] = {};
  std::wstring folder = Utf8ToWide(directory.empty() ? std::string(".") : directory);
  std::wstring start = Utf8ToWide(prefix);
  if (GetTempFileNameW(folder.c_str(), start.c_str(), 0, name) == 0) return {};
  return WideToUtf8(name);
}

bool RemoveFile(const std::string& path) {
  if (path.empty()) return false;
  if (DeleteFileW(Utf8ToWide(path).c_str())) return true;
  DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Terminate(0);
}

uint32_t ChildProcess::Start(const std::vector<std::string>& args, const std::string& outputFile) {
  if (pid_ > 0 || args.empty() || args[0].empty()) return ERROR_INVALID_PARAMETER;
  // The program is started itself, never through a command interpreter; its
  // arguments are quoted so that it splits them back exactly.
  std::string line = BuildWindowsCommandLine(args);
  if (line.empty()) return ERROR_INVALID_PARAMETER;
  std::wstring commandLine = Utf8ToWide(line);
  std::wstring program = Utf8ToWide(args[0]);

  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // The capture file is opened here, so that its errors are told apart from
  // the program's.
  Handle output(outputFile.empty()
                    ? CreateFileW(L"NUL", GENERIC_WRITE, share, &inheritable, OPEN_EXISTING, 0, nullptr)
                    : CreateFileW(Utf8ToWide(outputFile).c_str(), GENERIC_WRITE, share, &inheritable,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!output) return GetLastError();
  Handle input(CreateFileW(L"NUL", GENERIC_READ, share, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!input) return GetLastError();

  // Only these two handles reach the child, whatever else of the host's is
  // inheritable.
  HANDLE inherited[] = {input.get(), output.get()};
  InheritList inherit;
  if (!inherit.Init(inherited, 2)) return GetLastError();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = output.get();
  startup.lpAttributeList = inherit.get();

  Handle job(MakeJob());
  if (!job) return GetLastError();

  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so that nothing it starts escapes.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | NORMAL_PRIORITY_CLASS;
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &startup.StartupInfo, &info)) {
    return GetLastError();
  }
  Handle thread(info.hThread);
  Handle process(info.hProcess);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    DWORD error = GetLastError();
    TerminateProcess(process.get(), kTerminatedExitCode);
    WaitForSingleObject(process.get(), INFINITE);
    return error;
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD error = GetLastError();
    TerminateJobObject(job.get(), kTerminatedExitCode);
    WaitForSingleObject(process.get(), INFINITE);
    return error;
  }
  process_ = process.release();
  job_ = job.release();
  pid_ = static_cast<long>(info.dwProcessId);
  return ERROR_SUCCESS;
}

bool ChildProcess::Wait(uint64_t scaledMs, uint32_t* exitCode) {
  if (pid_ <= 0) return true;
  if (!WaitForEnd(scaledMs)) return false;
  DWORD code = 0;
  bool known = GetExitCodeProcess(static_cast<HANDLE>(process_), &code) != 0 && code != STILL_ACTIVE;
  if (exitCode) *exitCode = known ? static_cast<uint32_t>(code) : ERROR_GEN_FAILURE;
  CloseHandle(static_cast<HANDLE>(process_));
  process_ = nullptr;
  CloseJob(static_cast<HANDLE>(job_));
  job_ = nullptr;
  pid_ = -1;
  return true;
}

bool ChildProcess::WaitForEnd(uint64_t scaledMs) {
  // The scaled time turned into real time once; waited for in pieces below
  // INFINITE.
  uint64_t real = scaledMs >= kWaitForever ? ~uint64_t{0} : RealMs(scaledMs);
  for (;;) {
    DWORD piece = real >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(real);
    DWORD r = WaitForSingleObject(static_cast<HANDLE>(process_), piece);
    if (r == WAIT_OBJECT_0) return true;
    if (r != WAIT_TIMEOUT) return true;  // a handle that cannot be waited on: nothing to wait for
    if (real <= piece) return false;
    real -= piece;
  }
}

void ChildProcess::Terminate(uint64_t /*graceScaledMs*/) {
  if (pid_ <= 0) return;
  // A program without a console or a window cannot be asked to stop (there is
  // no SIGTERM), so there is no grace period: the whole job, the tool and
  // whatever it started, is ended at once.
  if (job_ == nullptr || !TerminateJobObject(static_cast<HANDLE>(job_), kTerminatedExitCode)) {
    TerminateProcess(static_cast<HANDLE>(process_), kTerminatedExitCode);
  }
  uint32_t ignored = 0;
  Wait(kWaitForever, &ignored);
}

}  // namespace platform

#endif  // _WIN32
