// The simulator's loopback TCP listeners (the device transport and the REST
// service).
#pragma once

#include <string>

namespace vmp {

// Listens on 127.0.0.1:port only (never another address: nothing the
// simulator serves has authentication of its own), non-blocking, with
// SO_REUSEADDR so that a restart can listen again on the same port while
// connections of the last run are in TIME_WAIT. Port 0 picks a free port.
// Returns the socket and puts the port it listens on in *boundPort; -1 with
// `error` set on failure.
int ListenOnLoopback(int port, int backlog, int* boundPort, std::string& error);

}  // namespace vmp
