// brevane-verifier: checks a server's ledger export; see verifier_app.hpp.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "verifier_app.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  std::string err;
  const int status = brevane_verifier::run(args, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  if (std::fflush(stdout) != 0) return 1;
  return status;
}
