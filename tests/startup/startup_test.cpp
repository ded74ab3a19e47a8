#include "startup/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "startup/steps.h"
#include "support/child_process.h"

namespace kelpwave::startup_test {

// Declared before the steps they need, and in another file than some of them.
KELPWAVE_STARTUP(mid, zeta_components, beta_records) { Ran().push_back("mid"); }
KELPWAVE_STARTUP(beta_records) { Ran().push_back("beta_records"); }

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Startup, StepsRunOnceEachAfterTheStepsTheyNameOtherwiseByName) {
  // "annotation" is the step of a module this test links but never calls into: the linker
  // keeps it all the same.
  EXPECT_THAT(startup::Order(), ElementsAre("alpha_records", "annotation", "beta_records", "zeta_components", "mid"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { startup::Run(); });
  for (std::thread& t : threads) t.join();
  startup::Run();
  EXPECT_THAT(Ran(), ElementsAre("alpha_records", "beta_records", "zeta_components", "mid"));
}

TEST(Startup, ACycleOrAMissingStepEndsTheProcess) {
  auto cycle = test_support::RunChild({STARTUP_CYCLE_CHILD});
  EXPECT_EQ(cycle.status, 2);
  EXPECT_EQ(cycle.err, "startup: steps depend on each other: first -> second -> first\n");
  EXPECT_EQ(cycle.out, "");  // no step ran

  auto missing = test_support::RunChild({STARTUP_MISSING_CHILD});
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err, HasSubstr("startup: step first needs the step of registyr, which has none"));
}

}  // namespace
}  // namespace kelpwave::startup_test
