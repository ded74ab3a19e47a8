// Steps declared in a file of their own, so that the order cannot come from the order of the
// files' static initialisers.
#include "startup/startup.h"
#include "startup/steps.h"

namespace kelpwave::startup_test {

std::vector<std::string>& Ran() {
  static std::vector<std::string> ran;
  return ran;
}

KELPWAVE_STARTUP(zeta_components, alpha_records) { Ran().push_back("zeta_components"); }
KELPWAVE_STARTUP(alpha_records) { Ran().push_back("alpha_records"); }

}  // namespace kelpwave::startup_test
