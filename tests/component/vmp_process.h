// Runs quillon-vmp as a child process on a socket in a test's temporary
// directory (or on loopback TCP ports it picks), with a scenario written
// there, and reads its transcript.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class VmpProcess {
 public:
  static constexpr const char* kListening = "quillon-vmp: listening on";

  // `directory` must exist and stay until the process is stopped.
  VmpProcess(std::string directory, std::string scenarioJson)
      : directory_(std::move(directory)), scenarioJson_(std::move(scenarioJson)) {}
  ~VmpProcess() { Stop(); }
  VmpProcess(const VmpProcess&) = delete;
  VmpProcess& operator=(const VmpProcess&) = delete;

  std::string SocketPath() const { return directory_ + "/vmp.sock"; }
  std::string TranscriptPath() const { return directory_ + "/transcript.jsonl"; }
  std::string ScenarioPath() const { return directory_ + "/scenario.json"; }
  std::string StatePath() const { return directory_ + "/state.json"; }
  std::string LogPath() const { return directory_ + "/vmp.log"; }
  std::string PortPath() const { return directory_ + "/port"; }
  std::string RestPortPath() const { return directory_ + "/rest-port"; }

  // Serves the device and the REST interface on free loopback TCP ports
  // (written to PortPath() and RestPortPath()), with or without the Unix
  // socket beside them. Before Start.
  void UseTcp(bool alsoSocket) {
    tcp_ = true;
    socket_ = alsoSocket;
  }
  // The TCP port read from its file (0 when there is none yet).
  int Port() const { return ReadPort(PortPath()); }
  int RestPort() const { return ReadPort(RestPortPath()); }
  // QUILLON_CHIF_DEVICE and VEXREST_SOCKET for the TCP ports.
  std::string TcpDevice() const { return "tcp:127.0.0.1:" + std::to_string(Port()); }
  std::string RestTcp() const { return "tcp:127.0.0.1:" + std::to_string(RestPort()); }

  static std::string Binary() { return std::string(QUILLON_BIN_DIR) + "/quillon-vmp"; }

  // Starts the simulator and waits until its socket is there. False when it
  // did not come up within 10 s.
  bool Start(bool withTranscript = true) {
    if (pid_ > 0) return true;
    size_t listeningBefore = ListeningLines();
    {
      std::ofstream out(ScenarioPath(), std::ios::binary | std::ios::trunc);
      out << scenarioJson_;
    }
    std::vector<std::string> args = {Binary(), "--scenario", ScenarioPath(), "--state", StatePath()};
    if (socket_) args.insert(args.end(), {"--socket", SocketPath()});
    if (tcp_) {
      // A restarted simulator picks its ports afresh.
      unlink(PortPath().c_str());
      unlink(RestPortPath().c_str());
      args.insert(args.end(), {"--tcp", "0", "--port-file", PortPath(), "--rest-tcp", "0", "--rest-port-file",
                               RestPortPath()});
    }
    if (withTranscript) {
      args.push_back("--transcript");
      args.push_back(TranscriptPath());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, LogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    pid_ = pid;
    // The simulator prints its "listening" line once the socket accepts.
    for (int i = 0; i < 1000; ++i) {
      if (ListeningLines() > listeningBefore) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Stops the simulator (SIGTERM) and waits for it; its socket is gone then.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  std::vector<std::string> TranscriptLines() const {
    std::vector<std::string> lines;
    std::ifstream in(TranscriptPath());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

  size_t ListeningLines() const {
    std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find(kListening); at != std::string::npos; at = log.find(kListening, at + 1)) ++count;
    return count;
  }

  std::string Log() const {
    std::ifstream in(LogPath(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  static int ReadPort(const std::string& path) {
    std::ifstream in(path);
    int port = 0;
    in >> port;
    return in ? port : 0;
  }

  std::string directory_;
  std::string scenarioJson_;
  bool socket_ = true;
  bool tcp_ = false;
  pid_t pid_ = -1;
};
