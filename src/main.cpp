#include <cstdio>

#include "cmd/root.hpp"
#include "cmd/style.hpp"

int main(int argc, char** argv) {
  vorn::Error err;
  try {
    err = vorn::cmd::Execute(argc, argv);
  } catch (...) {
    // The last resort: whatever a command failed to turn into an error still
    // ends as one, never as an abort.
    err = vorn::CurrentException();
  }
  if (err) {
    vorn::cmd::errOut("error: " + err.Text() + "\n");
    return 1;
  }
  return 0;
}
