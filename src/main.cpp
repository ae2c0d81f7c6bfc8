#include <cstdio>

#include "cmd/root.hpp"
#include "cmd/style.hpp"

int main(int argc, char** argv) {
  vorn::Error err = vorn::cmd::Execute(argc, argv);
  if (err) {
    vorn::cmd::errOut("error: " + err.Text() + "\n");
    return 1;
  }
  return 0;
}
