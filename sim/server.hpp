// The HTTP(S) front of vorn-sim: the only place that knows Beast and Asio.
#pragma once

#include <string>

namespace sim {

class Engine;

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  bool tls = false;
  std::string certPem;
  std::string keyPem;
  unsigned threads = 4;
};

// Listens, prints the "listening on" line once it accepts connections, and
// serves until SIGINT or SIGTERM. Returns the process exit status.
int serve(Engine& engine, const ServerOptions& opts);

}  // namespace sim
