#include <cstdio>
#include <string>
#include <vector>

#include "main/options.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = kelpwave::main::ParseOptions(args, argc > 0 ? argv[0] : "kelpwave-gateway");
  if (parsed.stop) {
    std::fputs(parsed.diagnostic.c_str(), stderr);
    return parsed.exit_status;
  }
  return 0;
}
