// quillon-vmp: the virtual management processor. Plays a server's management
// processor and its channel driver on a Unix socket, for tests, the demo and
// development without hardware.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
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
    "Usage: quillon-vmp --socket PATH --scenario FILE [--state FILE] [--transcript FILE]\n"
    "                   [--verbose]\n"
    "       quillon-vmp --help\n"
    "\n"
    "Plays a server's management processor and its channel driver on a\n"
    "SOCK_SEQPACKET Unix socket at PATH until SIGTERM or SIGINT.\n"
    "\n"
    "  --socket PATH       socket node to create (removed again on exit)\n"
    "  --scenario FILE     JSON description of the server (see tools/vmp/README.md)\n"
    "  --state FILE        JSON state kept across runs (device versions); created\n"
    "                      from the scenario when missing\n"
    "  --transcript FILE   write every message seen as one JSON object per line\n"
    "  --verbose           one line per message on standard error\n"
    "\n"
    "The REST interface for the REST tool (vexrest) listens on PATH.rest.\n"
    "QUILLON_TIME_SCALE=N makes every wait N times shorter.\n"
    "Exit codes: 0 stopped by a signal, 1 run-time failure, 2 usage,\n"
    "3 scenario, state, certificate or transcript file, 4 socket.\n";

int g_stop_pipe[2] = {-1, -1};

void OnSignal(int) {
  const char b = 1;
  // Nothing to do if the pipe is full: a stop is already pending.
  [[maybe_unused]] ssize_t n = write(g_stop_pipe[1], &b, 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path, scenario_path, state_path, transcript_path;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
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
  if (socket_path.empty() || scenario_path.empty()) {
    std::fprintf(stderr, "quillon-vmp: --socket and --scenario are required\n%s", kUsage);
    return kExitUsage;
  }

  vmp::ScaledClock::Init();

  vmp::Scenario scenario;
  std::string error;
  if (!vmp::LoadScenario(scenario_path, scenario, error)) {
    std::fprintf(stderr, "quillon-vmp: %s\n", error.c_str());
    return kExitScenario;
  }

  vmp::Identity identity;
  const bool have_files = !scenario.security.certificate_path.empty();
  if (have_files ? !identity.Load(scenario.security.certificate_path,
                                  scenario.security.private_key_path, error)
                 : !identity.Generate(error)) {
    std::fprintf(stderr, "quillon-vmp: %s\n", error.c_str());
    return kExitScenario;
  }

  vmp::Processor processor(scenario, identity, state_path);
  if (!processor.LoadState(error) || !processor.SaveState(error)) {
    std::fprintf(stderr, "quillon-vmp: %s\n", error.c_str());
    return kExitScenario;
  }

  vmp::Transcript transcript;
  if (!transcript_path.empty() && !transcript.Open(transcript_path, error)) {
    std::fprintf(stderr, "quillon-vmp: %s\n", error.c_str());
    return kExitScenario;
  }

  if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("quillon-vmp: pipe");
    return kExitRuntime;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vmp::Server server(socket_path, processor, transcript, verbose);
  if (!server.Arrive(error)) {
    std::fprintf(stderr, "quillon-vmp: %s\n", error.c_str());
    return kExitSocket;
  }
  // The REST interface beside the device; without it only the REST tool fails.
  vmp::RestService rest(socket_path + ".rest", scenario.rest, processor, transcript);
  if (rest.Open(error)) {
    server.AttachRest(&rest);
  } else {
    std::fprintf(stderr, "quillon-vmp: no REST interface: %s\n", error.c_str());
  }
  const auto& p = scenario.processor;
  std::printf("quillon-vmp: listening on %s (generation %d, security level %d%s, time scale %g)\n",
              socket_path.c_str(), p.Generation(), p.security_level,
              p.SecurityRequired() ? ", login required" : "", vmp::ScaledClock::Scale());
  std::fflush(stdout);

  const int rc = server.Run(g_stop_pipe[0]);
  server.Depart();
  return rc == 0 ? kExitOk : kExitRuntime;
}
