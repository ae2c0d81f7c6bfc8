// A vorn-sim process for tests: started on loopback, reached through its
// control interface, stopped when the object goes.
//
//   VORN_REQUIRE_SIM();                        // skips the test without a sim
//   vorn::testing::SimOptions opts;
//   opts.tls = true;
//   vorn::testing::SimProcess sim(opts);
//   ASSERT_TRUE(sim.Running()) << sim.Failure();
//   sim.AddFault({{"path", "/api/v1/servers"}, {"status", 500}});
//   auto log = sim.Requests();
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vorn::testing {

struct SimOptions {
  bool tls = false;               // HTTPS with a fresh self-signed certificate
  bool control = true;            // the /_sim control interface
  bool demo = false;              // the demo data
  std::string fixture;            // a JSON state file to start from
  int transitionMs = -1;          // -1: the sim's default
  std::vector<std::string> args;  // any further arguments
};

class SimProcess {
 public:
  // The vorn-sim binary: $VORN_SIM, else the one this build made; empty when
  // neither exists.
  static std::string Binary();

  explicit SimProcess(SimOptions opts = {});
  ~SimProcess();  // stops the process (SIGTERM, then SIGKILL)
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool Running() const { return pid_ > 0 && !baseURL_.empty(); }
  // Why it did not start (with the end of its standard error).
  const std::string& Failure() const { return failure_; }

  const std::string& BaseURL() const { return baseURL_; }  // "http://127.0.0.1:PORT"
  int Port() const { return port_; }
  // The TLS certificate as a PEM file (with tls), and its text.
  const std::string& CertPath() const { return certPath_; }
  std::string CertPEM() const;
  // The passwords of "admin" and "alice" (random per process).
  const std::string& AdminPassword() const { return adminPassword_; }
  const std::string& UserPassword() const { return userPassword_; }

  // One request to the sim, outside the client under test (TLS unchecked).
  struct Answer {
    int status = 0;  // 0: no answer (see error)
    std::string body;
    std::string error;
    nlohmann::json Json() const;  // the body decoded, null when it is not JSON
  };
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") const;

  // The control interface. Each returns false (and says why on stderr) when
  // the sim did not answer 2xx.
  bool Reset(const nlohmann::json& state = nullptr) const;  // null: the start state
  bool AddFault(const nlohmann::json& fault) const;
  bool ClearFaults() const;
  bool ClearRequests() const;
  bool Expire() const;
  bool SetTransitionMs(int ms) const;
  // Every logged request since the last reset or clear, oldest first.
  nlohmann::json Requests() const;
  // A session token for `username` without signing in; empty on failure.
  std::string Session(const std::string& username = "admin", long long expiresIn = 3600) const;

 private:
  bool control(const std::string& method, const std::string& path, const std::string& body) const;

  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  std::string dir_;
  std::string certPath_;
  std::string logPath_;
  std::string baseURL_;
  int port_ = 0;
  std::string failure_;
  std::string adminPassword_;
  std::string userPassword_;
};

}  // namespace vorn::testing

// Skips the current test when no vorn-sim binary is available.
#define VORN_REQUIRE_SIM()                                               \
  do {                                                                   \
    if (::vorn::testing::SimProcess::Binary().empty())                   \
      GTEST_SKIP() << "vorn-sim is not built (set VORN_SIM to use one)"; \
  } while (0)
