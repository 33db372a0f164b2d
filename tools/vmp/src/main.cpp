// quillon-vmp: the virtual management processor. Plays a server's management
// processor and its channel driver on a Unix socket and/or a loopback TCP
// port, for tests, the demo and development without hardware.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "crypto.h"
#include "processor.h"
#include "rest.h"
#include "scenario.h"
#include "server.h"
#include "transcript.h"

namespace {

// Exit codes, as documented in the README.
constexpr int kExitOk = 0;
constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;
constexpr int kExitScenario = 3;
constexpr int kExitSocket = 4;

constexpr const char* kUsage =
    "Usage: quillon-vmp (--socket PATH | --tcp PORT | both) --scenario FILE\n"
    "                   [--port-file FILE] [--rest-tcp PORT] [--rest-port-file FILE]\n"
    "                   [--state FILE] [--transcript FILE] [--verbose]\n"
    "       quillon-vmp --help\n"
    "\n"
    "Plays a server's management processor and its channel driver on a\n"
    "SOCK_SEQPACKET Unix socket at PATH and/or on 127.0.0.1:PORT (TCP, each\n"
    "message preceded by its u32 little-endian length) until SIGTERM or SIGINT.\n"
    "\n"
    "  --socket PATH       socket node to create (removed again on exit)\n"
    "  --tcp PORT          also (or only) listen on 127.0.0.1:PORT, loopback only;\n"
    "                      0 picks a free port. Point QUILLON_CHIF_DEVICE at\n"
    "                      tcp:127.0.0.1:PORT\n"
    "  --port-file FILE    write the TCP port listened on (and a line feed) to FILE\n"
    "  --rest-tcp PORT     serve the REST interface on 127.0.0.1:PORT too (0: free)\n"
    "  --rest-port-file FILE  write the REST TCP port to FILE\n"
    "  --scenario FILE     JSON description of the server (see tools/vmp/README.md)\n"
    "  --state FILE        JSON state kept across runs (device versions); created\n"
    "                      from the scenario when missing\n"
    "  --transcript FILE   write every message seen as one JSON object per line\n"
    "  --verbose           one line per message on standard error\n"
    "\n"
    "The REST interface for the REST tool (vexrest) listens on PATH.rest\n"
    "(with --socket) and on the --rest-tcp port.\n"
    "QUILLON_TIME_SCALE=N makes every wait N times shorter.\n"
    "Exit codes: 0 stopped by a signal, 1 run-time failure, 2 usage,\n"
    "3 scenario, state, certificate or transcript file, 4 socket, port or\n"
    "port file.\n";

// A port number 0..65535 in decimal; -1 for anything else.
int ParsePort(const std::string& text) {
  // Up to five digits keeps atoi well inside int. "70000" passes this test and is turned down by
  // the range check below. A sign, a space or empty text gives -1 here.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int port = std::atoi(text.c_str());
  return port <= 65535 ? port : -1;
}

// Writes the port and a line feed to `path` through a temporary name, so a
// reader never sees a partial number.
bool WritePortFile(const std::string& path, int port, std::string& error) {
  // The temporary sits beside the final name so that rename replaces the file in one step.
  const std::string temp = path + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "w");
  bool ok = f != nullptr && std::fprintf(f, "%d\n", port) > 0;
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  // A failed open, write, close or rename all end here. The temporary is removed, and the message
  // takes errno from the call that failed last.
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot write the port file " + path + ": " + std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

// A self-pipe that turns SIGTERM and SIGINT into a readable descriptor. OnSignal writes to the
// write end, and the read end is passed to server.Run.
int g_stop_pipe[2] = {-1, -1};

// Runs in signal context, so it makes only a write call. The pipe is non-blocking, so a full pipe
// cannot hang the handler.
void OnSignal(int) {
  const char b = 1;
  // Nothing to do if the pipe is full: a stop is already pending.
  [[maybe_unused]] ssize_t n = write(g_stop_pipe[1], &b, 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path, scenario_path, state_path, transcript_path;
  std::string tcp_text, port_file, rest_tcp_text, rest_port_file;
  bool verbose = false;
  // Arguments are taken in order. Repeating an option overwrites its earlier value, and --help
  // returns at once even after other options.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it. It fails when the option
    // is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quillon-vmp: %s needs a value\n%s", a.c_str(), kUsage);
        return false;
      }
      out = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (a == "--socket") {
      if (!value(socket_path)) return kExitUsage;
    } else if (a == "--tcp") {
      if (!value(tcp_text)) return kExitUsage;
    } else if (a == "--port-file") {
      if (!value(port_file)) return kExitUsage;
    } else if (a == "--rest-tcp") {
      if (!value(rest_tcp_text)) return kExitUsage;
    } else if (a == "--rest-port-file") {
      if (!value(rest_port_file)) return kExitUsage;
    } else if (a == "--scenario") {
      if (!value(scenario_path)) return kExitUsage;
    } else if (a == "--state") {
      if (!value(state_path)) return kExitUsage;
    } else if (a == "--transcript") {
      if (!value(transcript_path)) return kExitUsage;
    } else if (a == "--verbose" || a == "-v") {
      verbose = true;
    } else {
      std::fprintf(stderr, "quillon-vmp: unknown argument \"%s\"\n%s", a.c_str(), kUsage);
      return kExitUsage;
    }
  }
  // --socket and --tcp may both be given. At least one of them, and --scenario, must be present.
  if ((socket_path.empty() && tcp_text.empty()) || scenario_path.empty()) {
    std::fprintf(stderr, "quillon-vmp: --socket or --tcp, and --scenario, are required\n%s", kUsage);
    return kExitUsage;
  }
  // -1 means the port was not asked for. ParsePort also returns -1 for bad text, and the next
  // check tells the two cases apart by whether the text is empty.
  const int tcp_port = tcp_text.empty() ? -1 : ParsePort(tcp_text);
  const int rest_tcp_port = rest_tcp_text.empty() ? -1 : ParsePort(rest_tcp_text);
  if ((!tcp_text.empty() && tcp_port < 0) || (!rest_tcp_text.empty() && rest_tcp_port < 0)) {
    std::fprintf(stderr, "quillon-vmp: a port is a number from 0 to 65535\n%s", kUsage);
    return kExitUsage;
  }
  // A port file is only written for a TCP listener that was asked for, so --port-file without
  // --tcp is a usage error.
  if ((!port_file.empty() && tcp_port < 0) || (!rest_port_file.empty() && rest_tcp_port < 0)) {
    std::fprintf(stderr, "quillon-vmp: --port-file needs --tcp, --rest-port-file needs --rest-tcp\n%s", kUsage);
    return kExitUsage;
  }

  // Set up before anything else runs, so the scale printed in the listening line and the
  // processor's flash timing both use it.
  vmp::ScaledClock::Init();

  vmp::Scenario scenario;
  std::string error;
  if (!vmp::LoadScenario(scenario_path, scenario, error)) {
    std::fprintf(stderr, "quillon-vmp: %s\n", error.c_str());
    return kExitScenario;
  }

  vmp::Identity identity;
  // A certificate path in the scenario means loading the key pair from files. Without one, a new
  // key and a self-signed certificate are made on each run.
  const bool have_files = !scenario.security.certificate_path.empty();
  if (have_files ? !identity.Load(scenario.security.certificate_path,
                                  scenario.security.private_key_path, error)
                 : !identity.Generate(error)) {
    std::fprintf(stderr, "quillon-vmp: %s\n", error.c_str());
    return kExitScenario;
  }

  vmp::Processor processor(scenario, identity, state_path);
  // Loading and then saving straight away creates the state file from the scenario when it is
  // missing. It also shows before listening whether the path can be written.
  if (!processor.LoadState(error) || !processor.SaveState(error)) {
    std::fprintf(stderr, "quillon-vmp: %s\n", error.c_str());
    return kExitScenario;
  }

  vmp::Transcript transcript;
  if (!transcript_path.empty() && !transcript.Open(transcript_path, error)) {
    std::fprintf(stderr, "quillon-vmp: %s\n", error.c_str());
    return kExitScenario;
  }

  // Only a transcript or verbose output reads the per-message details.
  processor.SetRecording(transcript.enabled() || verbose);

  // Non-blocking, so OnSignal's write never blocks. Close-on-exec keeps the pipe out of any child
  // process.
  if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("quillon-vmp: pipe");
    return kExitRuntime;
  }
  // sa_flags stays zero, so SA_RESTART is not set and a blocking call interrupted by one of these
  // signals returns EINTR.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A write to a peer that has gone then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  vmp::Server server(socket_path, processor, transcript, verbose);
  if (tcp_port >= 0) server.SetTcpPort(tcp_port);
  // The device listeners must open. Failing here exits with the socket code, before any REST
  // listener exists.
  if (!server.Arrive(error)) {
    std::fprintf(stderr, "quillon-vmp: %s\n", error.c_str());
    return kExitSocket;
  }
  // The REST interface beside the device; without it only the REST tool fails.
  vmp::RestService rest(socket_path.empty() ? "" : socket_path + ".rest", scenario.rest, processor, transcript);
  bool rest_open = false;
  if (!socket_path.empty()) {
    if (rest.Open(error)) {
      rest_open = true;
    } else {
      std::fprintf(stderr, "quillon-vmp: no REST interface: %s\n", error.c_str());
    }
  }
  if (rest_tcp_port >= 0) {
    // Asked for by name: not having it is a start failure.
    if (!rest.OpenTcp(rest_tcp_port, error)) {
      std::fprintf(stderr, "quillon-vmp: %s\n", error.c_str());
      return kExitSocket;
    }
    rest_open = true;
  }
  // The server is told of the REST service only when at least one of its listeners opened.
  if (rest_open) server.AttachRest(&rest);
  // The port files come before the "listening" line: a harness that waits
  // for the line finds them written.
  if ((!port_file.empty() && !WritePortFile(port_file, server.tcp_port(), error)) ||
      (!rest_port_file.empty() && !WritePortFile(rest_port_file, rest.tcp_port(), error))) {
    std::fprintf(stderr, "quillon-vmp: %s\n", error.c_str());
    return kExitSocket;
  }
  std::string where = socket_path;
  if (server.tcp_port() >= 0) {
    if (!where.empty()) where += " and ";
    where += "127.0.0.1:" + std::to_string(server.tcp_port());
  }
  // A negative port means no REST TCP listener, so nothing is added.
  if (rest.tcp_port() >= 0) where += ", REST on 127.0.0.1:" + std::to_string(rest.tcp_port());
  const auto& p = scenario.processor;
  std::printf("quillon-vmp: listening on %s (generation %d, security level %d%s, time scale %g)\n",
              where.c_str(), p.Generation(), p.security_level,
              p.SecurityRequired() ? ", login required" : "", vmp::ScaledClock::Scale());
  // Flushed at once: when stdout is a pipe it is fully buffered, and a harness waiting for this
  // line would otherwise not see it.
  std::fflush(stdout);

  // Depart runs whatever Run returns; a non-zero rc then becomes exit code 1.
  const int rc = server.Run(g_stop_pipe[0]);
  server.Depart();
  return rc == 0 ? kExitOk : kExitRuntime;
}
