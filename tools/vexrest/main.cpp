// vexrest: a stand-in for the REST tool that puts a firmware package into
// the management processor's installation queue. It speaks to quillon-vmp's
// REST socket, and its environment can make it misbehave for the tests.
// See README.md beside this file.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Exit codes, as documented in the README.
constexpr int kExitQueued = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;

// The longest reply line read from the simulator.
constexpr size_t kMaxReply = 4096;

constexpr const char* kUsage =
    "Usage: vexrest [--nocache] taskqueue create PACKAGE\n"
    "       vexrest --help\n"
    "\n"
    "Adds PACKAGE (the file name of a package the management processor has\n"
    "received) to the processor's installation queue. A stand-in for the real\n"
    "REST tool: it talks to quillon-vmp's REST socket, VEXREST_SOCKET or else\n"
    "the path in QUILLON_CHIF_DEVICE followed by \".rest\".\n"
    "\n"
    "  --nocache   accepted for the real tool's command line; nothing is cached\n"
    "\n"
    "Test knobs (environment): VEXREST_ARGS_FILE, VEXREST_PID_FILE,\n"
    "VEXREST_OUTPUT_FILE, VEXREST_HANG, VEXREST_EXIT (see README.md).\n"
    "\n"
    "Exit codes: 0 queued, 1 refused by the processor, 2 usage,\n"
    "3 the processor's REST service cannot be reached.\n";

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFile(const char* path, const std::string& bytes) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes.data(), bytes.size());
  return close(fd) == 0 && ok;
}

// The test knobs that come before any work: what the tool was given, who it
// is, what it prints, whether it hangs and how it ends.
void ApplyKnobs(int argc, char** argv) {
  if (const char* path = Env("VEXREST_ARGS_FILE")) {
    // One entry per argument, argv[0] first, each ended by a NUL byte.
    std::string bytes;
    for (int i = 0; i < argc; ++i) {
      bytes += argv[i];
      bytes += '\0';
    }
    if (!WriteFile(path, bytes)) std::fprintf(stderr, "vexrest: cannot write %s\n", path);
  }
  if (const char* path = Env("VEXREST_PID_FILE")) {
    if (!WriteFile(path, std::to_string(getpid()) + "\n")) std::fprintf(stderr, "vexrest: cannot write %s\n", path);
  }
  if (const char* path = Env("VEXREST_OUTPUT_FILE")) {
    // Copied byte for byte, line ends and all.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "vexrest: cannot read %s\n", path);
    } else {
      char buffer[8192];
      ssize_t n;
      std::fflush(stdout);
      while ((n = read(fd, buffer, sizeof buffer)) > 0) WriteAll(STDOUT_FILENO, buffer, static_cast<size_t>(n));
      close(fd);
    }
  }
  if (const char* hang = Env("VEXREST_HANG")) {
    if (std::strcmp(hang, "ignore-term") == 0) signal(SIGTERM, SIG_IGN);
    for (;;) pause();
  }
  if (const char* code = Env("VEXREST_EXIT")) {
    char* end = nullptr;
    long value = std::strtol(code, &end, 10);
    if (end == code || *end != '\0' || value < 0 || value > 255) {
      std::fprintf(stderr, "vexrest: VEXREST_EXIT must be a number from 0 to 255, not \"%s\"\n", code);
      std::exit(kExitUsage);
    }
    std::exit(static_cast<int>(value));
  }
}

std::string SocketPath() {
  if (const char* path = Env("VEXREST_SOCKET")) return path;
  if (const char* device = Env("QUILLON_CHIF_DEVICE")) return std::string(device) + ".rest";
  return "/dev/vexchif.rest";
}

// Sends one request line and reads the reply line. False when the service
// cannot be reached or closes without a whole reply.
bool Exchange(const std::string& path, const std::string& request, std::string& reply, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = "socket path too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot connect to " + path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  // A service that answers before it has read everything (a refusal) may
  // close early: its answer is still read.
  const char* data = request.data();
  size_t left = request.size();
  while (left > 0) {
    ssize_t n = send(fd, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
  reply.clear();
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "the REST service closed the connection without an answer";
      close(fd);
      return false;
    }
    if (c == '\n') break;
    if (reply.size() < kMaxReply) reply += c;
  }
  close(fd);
  if (!reply.empty() && reply.back() == '\r') reply.pop_back();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return kExitQueued;
    }
  }
  ApplyKnobs(argc, argv);

  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--nocache") == 0) continue;
    words.emplace_back(argv[i]);
  }
  if (words.size() != 3 || words[0] != "taskqueue" || words[1] != "create" || words[2].empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string& package = words[2];
  if (package.find_first_of("\r\n") != std::string::npos) {
    std::fprintf(stderr, "vexrest: a package name cannot hold a line end\n");
    return kExitUsage;
  }

  std::string path = SocketPath();
  std::printf("vexrest: creating installation task for %s\n", package.c_str());
  std::fflush(stdout);
  std::string reply;
  std::string error;
  if (!Exchange(path, "taskqueue create " + package + "\n", reply, error)) {
    std::fprintf(stderr, "vexrest: %s\n", error.c_str());
    return kExitUnreachable;
  }
  if (reply == "OK" || reply.rfind("OK ", 0) == 0) {
    std::printf("vexrest: task queued: %s\n", package.c_str());
    return kExitQueued;
  }
  std::string reason = reply.rfind("ERROR ", 0) == 0 ? reply.substr(6) : reply;
  std::fprintf(stderr, "vexrest: the management processor refused the task: %s\n", reason.c_str());
  return kExitRefused;
}
