// vexrest: a stand-in for the REST tool that puts a firmware package into
// the management processor's installation queue. It speaks to quillon-vmp's
// REST socket (a Unix socket, or a loopback TCP port), and its environment
// can make it misbehave for the tests. See README.md beside this file.
//
// The Windows build (mingw-w64) has the TCP form only, through Winsock.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdint>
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
    "REST tool: it talks to quillon-vmp's REST socket, VEXREST_SOCKET (a Unix\n"
    "socket path, or tcp:127.0.0.1:PORT for a loopback port) or else the path\n"
    "in QUILLON_CHIF_DEVICE followed by \".rest\".\n"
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

constexpr const char* kTcpPrefix = "tcp:";

#ifdef _WIN32

bool SaveFile(const char* path, const std::string& bytes) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

// Byte for byte: standard output is switched to binary so that no line end
// is rewritten.
void CopyToStdout(const char* path) {
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "vexrest: cannot read %s\n", path);
    return;
  }
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) std::fwrite(buffer, 1, n, stdout);
  std::fflush(stdout);
  std::fclose(in);
}

[[noreturn]] void Hang(bool ignoreTerm) {
  if (ignoreTerm) std::signal(SIGTERM, SIG_IGN);
  for (;;) Sleep(INFINITE);
}

#else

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

bool SaveFile(const char* path, const std::string& bytes) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes.data(), bytes.size());
  return close(fd) == 0 && ok;
}

long ProcessId() { return static_cast<long>(getpid()); }

void CopyToStdout(const char* path) {
  // Copied byte for byte, line ends and all.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "vexrest: cannot read %s\n", path);
    return;
  }
  char buffer[8192];
  ssize_t n;
  std::fflush(stdout);
  while ((n = read(fd, buffer, sizeof buffer)) > 0) WriteAll(STDOUT_FILENO, buffer, static_cast<size_t>(n));
  close(fd);
}

[[noreturn]] void Hang(bool ignoreTerm) {
  if (ignoreTerm) signal(SIGTERM, SIG_IGN);
  for (;;) pause();
}

#endif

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
    if (!SaveFile(path, bytes)) std::fprintf(stderr, "vexrest: cannot write %s\n", path);
  }
  if (const char* path = Env("VEXREST_PID_FILE")) {
    if (!SaveFile(path, std::to_string(ProcessId()) + "\n")) std::fprintf(stderr, "vexrest: cannot write %s\n", path);
  }
  if (const char* path = Env("VEXREST_OUTPUT_FILE")) CopyToStdout(path);
  if (const char* hang = Env("VEXREST_HANG")) Hang(std::strcmp(hang, "ignore-term") == 0);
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

bool IsTcp(const std::string& path) { return path.compare(0, std::strlen(kTcpPrefix), kTcpPrefix) == 0; }

// Where the REST service is: empty (with `error`) when it cannot be named.
std::string ServicePath(std::string& error) {
  if (const char* path = Env("VEXREST_SOCKET")) return path;
  if (const char* device = Env("QUILLON_CHIF_DEVICE")) {
    // A TCP device has no node beside which a REST socket could be.
    if (!IsTcp(device)) return std::string(device) + ".rest";
    error = "QUILLON_CHIF_DEVICE names a TCP device: set VEXREST_SOCKET=tcp:127.0.0.1:PORT to the REST port";
    return {};
  }
#ifdef _WIN32
  error = "set VEXREST_SOCKET=tcp:127.0.0.1:PORT to the simulator's REST port";
  return {};
#else
  return "/dev/vexchif.rest";
#endif
}

// A loopback TCP address "tcp:HOST:PORT", HOST 127.0.0.1, localhost (taken as
// 127.0.0.1, never looked up) or ::1, PORT 1..65535: the REST service is
// never looked for on another machine. False for anything else.
bool LoopbackAddress(const std::string& path, sockaddr_storage& address, int& size) {
  const std::string rest = path.substr(std::strlen(kTcpPrefix));
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = rest.substr(0, colon);
  const std::string digits = rest.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const long port = std::strtol(digits.c_str(), nullptr, 10);
  if (port < 1 || port > 65535) return false;
  std::memset(&address, 0, sizeof address);
  if (host == "127.0.0.1" || host == "localhost") {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&address, &in, sizeof in);
    size = static_cast<int>(sizeof in);
    return true;
  }
  if (host == "::1") {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&address, &in6, sizeof in6);
    size = static_cast<int>(sizeof in6);
    return true;
  }
  return false;
}

// The connection, whichever kind, as the exchange needs it.
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { closesocket(s); }
std::string SocketError() { return "Winsock error " + std::to_string(WSAGetLastError()); }
long SendSome(Socket s, const char* data, size_t size) { return send(s, data, static_cast<int>(size), 0); }
long ReceiveSome(Socket s, char* c) { return recv(s, c, 1, 0); }
bool Interrupted() { return false; }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void CloseSocket(Socket s) { close(s); }
std::string SocketError() { return std::strerror(errno); }
long SendSome(Socket s, const char* data, size_t size) { return send(s, data, size, MSG_NOSIGNAL); }
long ReceiveSome(Socket s, char* c) { return read(s, c, 1); }
bool Interrupted() { return errno == EINTR; }
#endif

// Connects to "tcp:HOST:PORT" (loopback only). kNoSocket with `error`.
Socket ConnectTcp(const std::string& path, std::string& error) {
  sockaddr_storage address{};
  int size = 0;
  if (!LoopbackAddress(path, address, size)) {
    error = "not a loopback address and port (tcp:127.0.0.1:PORT, tcp:localhost:PORT or tcp:::1:PORT): " + path;
    return kNoSocket;
  }
#ifdef _WIN32
  Socket fd = socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
#else
  Socket fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  if (fd == kNoSocket) {
    error = "socket: " + SocketError();
    return kNoSocket;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    error = "cannot connect to " + path + ": " + SocketError();
    CloseSocket(fd);
    return kNoSocket;
  }
  return fd;
}

#ifndef _WIN32
// Connects to the Unix socket at `path`. kNoSocket with `error`.
Socket ConnectUnix(const std::string& path, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = "socket path too long: " + path;
    return kNoSocket;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return kNoSocket;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot connect to " + path + ": " + std::strerror(errno);
    close(fd);
    return kNoSocket;
  }
  return fd;
}
#endif

// Sends one request line and reads the reply line. False when the service
// cannot be reached or closes without a whole reply.
bool Exchange(const std::string& path, const std::string& request, std::string& reply, std::string& error) {
#ifdef _WIN32
  if (!IsTcp(path)) {
    error = "only a TCP REST service (tcp:127.0.0.1:PORT) can be reached on Windows, not " + path;
    return false;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    error = "Winsock cannot be started";
    return false;
  }
  struct WinsockEnd {
    ~WinsockEnd() { WSACleanup(); }
  } winsockEnd;
  Socket fd = ConnectTcp(path, error);
#else
  Socket fd = IsTcp(path) ? ConnectTcp(path, error) : ConnectUnix(path, error);
#endif
  if (fd == kNoSocket) return false;
  // A service that answers before it has read everything (a refusal) may
  // close early: its answer is still read.
  const char* data = request.data();
  size_t left = request.size();
  while (left > 0) {
    long n = SendSome(fd, data, left);
    if (n < 0 && Interrupted()) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
  reply.clear();
  char c;
  for (;;) {
    long n = ReceiveSome(fd, &c);
    if (n < 0 && Interrupted()) continue;
    if (n <= 0) {
      error = "the REST service closed the connection without an answer";
      CloseSocket(fd);
      return false;
    }
    if (c == '\n') break;
    if (reply.size() < kMaxReply) reply += c;
  }
  CloseSocket(fd);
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

  std::string error;
  std::string path = ServicePath(error);
  if (path.empty()) {
    std::fprintf(stderr, "vexrest: %s\n", error.c_str());
    return kExitUnreachable;
  }
  if (IsTcp(path)) {
    sockaddr_storage address{};
    int size = 0;
    if (!LoopbackAddress(path, address, size)) {
      std::fprintf(stderr, "vexrest: VEXREST_SOCKET: not a loopback address and port (tcp:127.0.0.1:PORT): %s\n",
                   path.c_str());
      return kExitUsage;
    }
  }
  std::printf("vexrest: creating installation task for %s\n", package.c_str());
  std::fflush(stdout);
  std::string reply;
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
