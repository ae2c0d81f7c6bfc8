#include "resource/session.hpp"

#include <ctime>
#include <mutex>

#include "ui/settings.hpp"

namespace vorn::cmd {

const Error errSessionEnded = Error::New("session ended");

namespace {

GlobalOptions gOptions;
config::Config gCurrent;
long long gSessionLength = 28800;
bool gInSession = false;
std::mutex gRenewMu;

// Saves a token the engine renewed into the current context.
void renewToken(const std::string& token) {
  std::lock_guard lk(gRenewMu);
  gCurrent.Token = token;
  if (gCurrent.TokenExpires != 0) {
    gCurrent.TokenExpires = static_cast<long long>(std::time(nullptr)) + gSessionLength;
  }
  // The wait for the file ends with the command that made the request.
  (void)gCurrent.Save(runningContext());
}

}  // namespace

GlobalOptions& globals() {
  return gOptions;
}
config::Config& current() {
  return gCurrent;
}
long long& sessionLength() {
  return gSessionLength;
}
bool& inSession() {
  return gInSession;
}

api::Client client() {
  api::Client c = api::Client::New(gCurrent.URL, gCurrent.Token);
  c.Account = gOptions.as.empty() ? gCurrent.Account : gOptions.as;
  c.OnRefresh = renewToken;
  return c;
}

}  // namespace vorn::cmd
