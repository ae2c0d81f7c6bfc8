#include <cstdio>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>

#include "cmd/root.hpp"
#include "cmd/style.hpp"

namespace {

// The words for a failure that escaped a command as an exception. A
// library's own text may quote what it was given, so only ours is shown.
std::string escaped() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const nlohmann::json::exception&) {
    return "unexpected failure handling JSON";
  } catch (const std::exception& e) {
    return std::string("unexpected failure (") + e.what() + ")";
  } catch (...) {
    return "unexpected failure";
  }
}

}  // namespace

int main(int argc, char** argv) {
  vorn::Error err;
  try {
    err = vorn::cmd::Execute(argc, argv);
  } catch (...) {
    // The last resort: whatever a command failed to turn into an error still
    // ends as one, never as an abort.
    err = vorn::Error::New(escaped());
  }
  if (err) {
    vorn::cmd::errOut("error: " + err.Text() + "\n");
    return 1;
  }
  return 0;
}
