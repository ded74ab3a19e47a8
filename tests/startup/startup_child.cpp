// A program whose start-up steps cannot be ordered: a cycle (STARTUP_CYCLE) or a step that
// names a module without one.
#include <cstdio>

#include "startup/startup.h"

#ifdef STARTUP_CYCLE
KELPWAVE_STARTUP(first, second) { std::puts("first"); }
KELPWAVE_STARTUP(second, first) { std::puts("second"); }
#else
KELPWAVE_STARTUP(first, registyr) { std::puts("first"); }
#endif

int main() {
  kelpwave::startup::Run();
  return 0;
}
