// brevane-verifier: checks a server's ledger export; see verifier_app.hpp.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.hpp"
#include "verifier_app.hpp"

int main(int argc, char** argv) {
  // A closed standard output, or a write past a file size limit (a start script's `ulimit -f`),
  // must fail the write, to be reported as a full disk is, rather than kill the program without
  // a word and leave a temporary file behind. First, before anything is opened or made.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string err;
  const int status = brevane_verifier::run(
      args, [](std::string_view text) { return brevane_protocol::write_all(STDOUT_FILENO, text); }, err);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return status;
}
