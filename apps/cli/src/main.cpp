// The command client program: one command per run, exit status 0 on success and 1 on error.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "session.hpp"

int main(int argc, char** argv) {
  // A closed standard output, or a write past a file size limit (a start script's `ulimit -f`),
  // must fail the write, to be reported as a full disk is, rather than kill the program without
  // a word and leave a temporary file behind. First, before anything is opened or made.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return brevane::main(args, STDOUT_FILENO, std::cerr);
}
