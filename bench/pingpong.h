// The benchmarks' baselines: the peer process (quillon-pingpong) and a raw
// ping-pong client of the virtual device transport, clear or with the same
// AES-256-GCM work per packet as the engine's encrypted channel (mbed TLS,
// a context per direction keyed once). Also the CPU clocks the benchmarks
// read to say where the time goes.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pingpong_wire.h"

extern char** environ;

namespace pingpong {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// CPU time of this process (every thread), in seconds.
inline double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time (user and system, every thread) of another process, in seconds;
// clock-tick resolution. 0 when it cannot be read.
inline double OtherProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces: count fields after it.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // Fields 14 and 15 of the file (utime, stime) are 11 and 12 after the name.
  if (fields.size() < 13) return 0;
  const double ticks = std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The peer process on a socket of its own.
class PeerProcess {
 public:
  // `binary` is the path of quillon-pingpong.
  PeerProcess(const std::string& binary, bool secure, size_t replyBytes, bool separate = false) {
    if (dir_.path().empty()) return;
    socket_ = dir_.path() + "/peer.sock";
    const std::string log = dir_.path() + "/peer.log";
    std::vector<std::string> args = {binary, "--socket", socket_, "--reply", std::to_string(replyBytes)};
    if (secure) args.push_back("--secure");
    if (separate) args.push_back("--separate");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    // Ready once it says so (the RSA key of a secure peer takes a moment).
    for (int i = 0; i < 3000; ++i) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("ready on") != std::string::npos) {
        ready_ = true;
        return;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PeerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool ok() const { return ready_; }
  const std::string& SocketPath() const { return socket_; }
  pid_t Pid() const { return pid_; }

 private:
  ScratchDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A raw client of the transport: one write message out, the completion and
// reply in (one 0x84 message, or 0x82 and 0x83 when the peer sends them
// apart). Encrypted, it seals each request (body and a 32-byte token) and
// opens each reply with AES-256-GCM, a context per direction keyed once.
class RawClient {
 public:
  // `requestBytes` is the plain request packet's size, header included.
  RawClient(const std::string& socketPath, bool secure, size_t requestBytes, bool separate = false)
      : secure_(secure), separate_(separate), out_(kMaxMessage), in_(kMaxMessage) {
    mbedtls_gcm_init(&send_);
    mbedtls_gcm_init(&recv_);
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd_ < 0 || socketPath.size() >= sizeof a.sun_path) return;
    std::memcpy(a.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    // The request: a Flash-sized packet, its body zeros.
    uint8_t* p = out_.data() + kMsgHeader;
    Store32(out_.data(), kWrite);
    Store32(out_.data() + 4, 0);
    Store16(p + kOffSize, static_cast<uint16_t>(requestBytes));
    Store16(p + kOffSequence, 1);
    Store16(p + kOffCommand, kCmdFlash);
    plainRequest_ = requestBytes;
    messageBytes_ = kMsgHeader + requestBytes;
    if (!secure_) {
      ok_ = true;
      return;
    }
    // A session key and nonces of our own, handed to the peer directly.
    uint8_t keys[kSessionKeysInput];
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    bool drawn = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
                 mbedtls_ctr_drbg_random(&drbg, keys, sizeof keys) == 0;
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    if (!drawn || mbedtls_gcm_setkey(&send_, MBEDTLS_CIPHER_ID_AES, keys, 256) != 0 ||
        mbedtls_gcm_setkey(&recv_, MBEDTLS_CIPHER_ID_AES, keys, 256) != 0)
      return;
    std::memcpy(sendNonce_, keys + kKey, kNonce);
    std::memcpy(recvNonce_, keys + kKey + kNonce, kNonce);
    std::vector<uint8_t> control(kMsgHeader + sizeof keys);
    Store32(control.data(), kControl);
    Store32(control.data() + 4, kControlSetSessionKeys);
    std::memcpy(control.data() + kMsgHeader, keys, sizeof keys);
    mbedtls_platform_zeroize(keys, sizeof keys);
    if (send(fd_, control.data(), control.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(control.size())) return;
    if (recv(fd_, in_.data(), in_.size(), 0) < static_cast<ssize_t>(kMsgHeader) || Load32(in_.data()) != kControlDone)
      return;
    p[kOffFlags] = kFlagSecure;
    Store16(p + kOffSize, static_cast<uint16_t>(requestBytes + kToken + kTag));
    messageBytes_ = kMsgHeader + requestBytes + kToken + kTag;
    ok_ = true;
  }
  ~RawClient() {
    mbedtls_gcm_free(&send_);
    mbedtls_gcm_free(&recv_);
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return ok_; }

  // One round trip; false when the peer did not answer as it should.
  bool RoundTrip() {
    uint8_t* p = out_.data() + kMsgHeader;
    Store16(p + kOffSequence, ++sequence_);
    if (secure_) {
      // Body and token (zeros) sealed in place, the tag after them.
      const size_t sealed = plainRequest_ - kPacketHeader + kToken;
      if (mbedtls_gcm_crypt_and_tag(&send_, MBEDTLS_GCM_ENCRYPT, sealed, sendNonce_, kNonce, nullptr, 0,
                                    plain_.data(), p + kPacketHeader, kTag, p + kPacketHeader + sealed) != 0)
        return false;
      NextNonce(sendNonce_);
    }
    if (send(fd_, out_.data(), messageBytes_, MSG_NOSIGNAL) != static_cast<ssize_t>(messageBytes_)) return false;
    ssize_t n = recv(fd_, in_.data(), in_.size(), 0);
    if (n < static_cast<ssize_t>(kMsgHeader)) return false;
    if (separate_) {
      if (Load32(in_.data()) != kWriteDone) return false;
      n = recv(fd_, in_.data(), in_.size(), 0);
      if (n < static_cast<ssize_t>(kMsgHeader) || Load32(in_.data()) != kReply) return false;
    } else if (Load32(in_.data()) != kWriteDoneReply) {
      return false;
    }
    const uint8_t* reply = in_.data() + kMsgHeader;
    const size_t length = static_cast<size_t>(n) - kMsgHeader;
    if (length < kPacketHeader || Load16(reply + kOffSequence) != sequence_) return false;
    if (!secure_) return true;
    if (length < kPacketHeader + kTag) return false;
    const size_t body = length - kPacketHeader - kTag;
    if (mbedtls_gcm_auth_decrypt(&recv_, body, recvNonce_, kNonce, nullptr, 0, reply + length - kTag, kTag,
                                 reply + kPacketHeader, opened_.data()) != 0)
      return false;
    NextNonce(recvNonce_);
    return true;
  }

 private:
  bool secure_;
  bool separate_;
  int fd_ = -1;
  bool ok_ = false;
  uint16_t sequence_ = 0;
  size_t plainRequest_ = 0;
  size_t messageBytes_ = 0;
  std::vector<uint8_t> out_, in_;
  std::vector<uint8_t> plain_ = std::vector<uint8_t>(kMaxMessage, 0);   // the request's body and token
  std::vector<uint8_t> opened_ = std::vector<uint8_t>(kMaxMessage, 0);  // a reply's body
  mbedtls_gcm_context send_;
  mbedtls_gcm_context recv_;
  uint8_t sendNonce_[kNonce] = {};
  uint8_t recvNonce_[kNonce] = {};
};

// The peer sends a write's completion and reply as one message unless asked
// to send them apart (QUILLON_BENCH_SEPARATE=1): the engine before the
// combined message, or what the third message costs.
inline bool SeparateMessages() {
  const char* v = std::getenv("QUILLON_BENCH_SEPARATE");
  return v != nullptr && v[0] == '1';
}

// Keeps this process and every process it starts afterwards (the peers, the
// simulator) on one processor, unless QUILLON_BENCH_CPU says otherwise: a
// number picks the processor, "none" leaves the scheduler free. Two processes
// that hand each message to each other on one processor take turns without
// waking an idle one, whose wake-up on a virtual machine costs more than the
// exchange and comes and goes with the host's load. Returns what was done.
inline std::string PinToOneCpu() {
  const char* v = std::getenv("QUILLON_BENCH_CPU");
  if (v != nullptr && std::strcmp(v, "none") == 0) return "processes not pinned";
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "processes not pinned (no affinity)";
  int cpu = -1;
  if (v != nullptr && *v != '\0') {
    cpu = std::atoi(v);
  } else {
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &allowed)) cpu = i;  // the last one allowed
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  if (cpu < 0 || cpu >= CPU_SETSIZE) return "processes not pinned (no processor)";
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return "processes not pinned (refused)";
  return "all processes on processor " + std::to_string(cpu);
}

// The median of a list (0 when empty).
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace pingpong
