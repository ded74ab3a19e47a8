#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr,
               "Usage of %s:\n  -config-dir string\n    \tConfig directory (default \"./\")\n  -log-config string\n    "
               "\tlogging config path\n",
               argc > 0 ? argv[0] : "kelpwave-gateway");
  return 2;
}
