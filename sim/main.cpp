// vorn-sim: a stand-in for the Vorn engine on loopback, for tests and demos.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "engine.hpp"
#include "server.hpp"
#include "tls.hpp"

namespace {

// Turns the command line and two environment variables into engine and server options, then runs
// the engine behind the server until serving ends. Bad arguments and unreadable certificate files
// go through fail and exit with 2; a certificate that cannot be made or written, or an engine
// start error, exits with 1. The passwords must be settled before the engine is constructed,
// because it is given the options then.
const char* kUsage =
    "usage: vorn-sim [--listen HOST:PORT] [--tls] [--cert FILE --key FILE] [--cert-out FILE]\n"
    "                [--control] [--demo] [--fixture FILE] [--transition-ms N]\n"
    "                [--admin-password P] [--user-password P]\n";

const char* kHelp =
    "vorn-sim stands in for a Vorn engine on this machine, for tests and demos. It\n"
    "serves the engine's API, event stream and terminals, keeps everything in memory\n"
    "and forgets it when it stops. Once it listens it writes one line to standard\n"
    "output, \"listening on\" and its address; it runs until it is stopped (Ctrl-C\n"
    "or a kill).\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT    where to listen (default 127.0.0.1:0: a free port of\n"
    "                        the loopback address)\n"
    "  --tls                 serve HTTPS, with a certificate of its own making unless\n"
    "                        --cert and --key give one\n"
    "  --cert FILE, --key FILE\n"
    "                        with --tls: the certificate and its key, in PEM\n"
    "  --cert-out FILE       with --tls: write the certificate served to FILE, to\n"
    "                        trust it or read its fingerprint\n"
    "  --demo                start with demo content: VMs, stacks, images, networks,\n"
    "                        monitors and a catalogue to build from\n"
    "  --fixture FILE        start with the state in FILE (JSON) instead\n"
    "  --transition-ms N     how long a VM takes to start, stop and the like, in\n"
    "                        milliseconds (default 1500)\n"
    "  --control             serve the test control interface under /_sim/\n"
    "  --admin-password P    the password of the account admin\n"
    "  --user-password P     the password of the account alice\n"
    "  -h, --help            this help\n"
    "\n"
    "Environment:\n"
    "  VORN_SIM_ADMIN_PASSWORD, VORN_SIM_USER_PASSWORD\n"
    "                        the two passwords when the options do not give them;\n"
    "                        a password given nowhere is made up and written to\n"
    "                        standard error\n"
    "\n"
    "scripts/demo.sh runs it with --demo and shows vorn against it; with --keep it\n"
    "leaves it running for you to try.\n";

// True means only that the file could be opened: an empty file gives true and an empty string.
// When opening fails, out keeps its old value.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// An unset variable and one set to nothing both come back as "", so callers need only test for
// empty. The null check matters because a std::string must not be built from a null pointer.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Returns the exit code instead of exiting, so main has to write "return fail(...)" to stop.
int fail(const std::string& msg) {
  std::cerr << "vorn-sim: " << msg << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sim::Options opts;
  sim::ServerOptions srv;
  std::string listen = "127.0.0.1:0", certFile, keyFile, certOut;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i past the value, so the loop does not take it for an option. The value is accepted
    // whatever it looks like, so a password may begin with a dash. When the option is the last
    // argument, dst stays as it was.
    auto value = [&](std::string& dst) {
      if (i + 1 >= argc) return false;
      dst = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::cout << kUsage << "\n" << kHelp;
      return 0;
    } else if (a == "--tls") {
      srv.tls = true;
    } else if (a == "--control") {
      opts.control = true;
    } else if (a == "--demo") {
      opts.demo = true;
    } else if (a == "--listen") {
      if (!value(listen)) return fail("--listen needs HOST:PORT");
    } else if (a == "--cert") {
      if (!value(certFile)) return fail("--cert needs a file");
    } else if (a == "--key") {
      if (!value(keyFile)) return fail("--key needs a file");
    } else if (a == "--cert-out") {
      if (!value(certOut)) return fail("--cert-out needs a file");
    } else if (a == "--fixture") {
      if (!value(opts.fixtureFile)) return fail("--fixture needs a file");
    } else if (a == "--transition-ms") {
      if (!value(v)) return fail("--transition-ms needs a number");
      try {
        opts.transitionMs = std::stoi(v);
      } catch (...) {
        return fail("--transition-ms needs a number");
      }
      // Zero is allowed: Impl::job then runs all steps of a job within the same call, without the
      // timer.
      if (opts.transitionMs < 0) return fail("--transition-ms cannot be negative");
    } else if (a == "--admin-password") {
      if (!value(opts.adminPassword)) return fail("--admin-password needs a value");
    } else if (a == "--user-password") {
      if (!value(opts.userPassword)) return fail("--user-password needs a value");
    } else {
      return fail("unknown argument " + a);
    }
  }

  // Splits at the last colon because an IPv6 host has colons of its own: "[::1]:8080" gives
  // "[::1]" and "8080", and the brackets come off below.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return fail("--listen wants HOST:PORT");
  srv.host = listen.substr(0, colon);
  if (srv.host.size() >= 2 && srv.host.front() == '[' && srv.host.back() == ']')
    srv.host = srv.host.substr(1, srv.host.size() - 2);
  // ":8080" leaves the host empty and so also means loopback, not every interface.
  if (srv.host.empty() || srv.host == "localhost") srv.host = "127.0.0.1";
  try {
    int port = std::stoi(listen.substr(colon + 1));
    // Has to come before the cast, which would wrap 65536 to 0. The throw lands in the catch
    // below, so a port out of range and one that is no number share a message.
    if (port < 0 || port > 65535) throw std::out_of_range("port");
    srv.port = static_cast<unsigned short>(port);
  } catch (...) {
    return fail("bad port in --listen " + listen);
  }

  // An option wins over the environment, and a password is made up only when both are empty.
  // Impl::load uses the result only if the start state gives that account no password.
  if (opts.adminPassword.empty()) opts.adminPassword = envOr("VORN_SIM_ADMIN_PASSWORD");
  if (opts.userPassword.empty()) opts.userPassword = envOr("VORN_SIM_USER_PASSWORD");
  if (opts.adminPassword.empty()) {
    opts.adminPassword = sim::randomHex(8);
    std::cerr << "vorn-sim: password of admin: " << opts.adminPassword << "\n";
  }
  if (opts.userPassword.empty()) {
    opts.userPassword = sim::randomHex(8);
    std::cerr << "vorn-sim: password of alice: " << opts.userPassword << "\n";
  }

  // Without --tls the three certificate options are accepted but have no effect.
  if (srv.tls) {
    if (!certFile.empty() || !keyFile.empty()) {
      if (certFile.empty() || keyFile.empty()) return fail("--cert and --key go together");
      if (!readFile(certFile, srv.certPem)) return fail("cannot read " + certFile);
      if (!readFile(keyFile, srv.keyPem)) return fail("cannot read " + keyFile);
    } else {
      auto kp = sim::makeSelfSigned(5);
      if (!kp.error.empty()) {
        std::cerr << "vorn-sim: " << kp.error << "\n";
        return 1;
      }
      srv.certPem = kp.certPem;
      srv.keyPem = kp.keyPem;
    }
    if (!certOut.empty()) {
      std::ofstream out(certOut, std::ios::binary | std::ios::trunc);
      out << srv.certPem;
      // Flushing brings write errors to light here, and a failed open is caught by the same test,
      // since the stream is then already in a failed state.
      if (!out.flush()) {
        std::cerr << "vorn-sim: cannot write " << certOut << "\n";
        return 1;
      }
    }
  }

  sim::Engine engine(opts);
  if (!engine.startError().empty()) {
    std::cerr << "vorn-sim: " << engine.startError() << "\n";
    return 1;
  }
  int rc = sim::serve(engine, srv);
  // std::_Exit runs no destructors or exit handlers and need not flush streams, so pending output
  // is pushed out first. Cleanup placed in the engine's destructor would not run on this path.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(rc);
}
