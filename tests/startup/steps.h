// What the start-up steps of startup_test record as they run.
#pragma once

#include <string>
#include <vector>

namespace kelpwave::startup_test {

// The names of the steps in the order they ran.
std::vector<std::string>& Ran();

}  // namespace kelpwave::startup_test
