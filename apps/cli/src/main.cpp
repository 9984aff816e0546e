// The command client program: one command per run, exit status 0 on success and 1 on error.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "session.hpp"

int main(int argc, char** argv) {
  // A closed standard output must fail the write, to be reported, rather than kill the
  // program without a word.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return brevane::main(args, STDOUT_FILENO, std::cerr);
}
