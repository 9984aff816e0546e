// The command client program: one command per run, exit status 0 on success and 1 on error.
#include <iostream>
#include <string>
#include <vector>

#include "session.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return brevane::main(args, std::cout, std::cerr);
}
