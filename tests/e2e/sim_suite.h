#pragma once
// A gtest fixture base of the end-to-end flows: one cloud-sim for the suite,
// reset before each test, and one user's folders per test whose shell output
// is kept under output/<suite>.<test>/ and printed when the test fails.
#include <gtest/gtest.h>
#include <iostream>
#include <string>

#include "cloud_sim.h"
#include "e2e_output.h"
#include "shell_process.h"

namespace rivuzov::e2e {

// What a flow test keeps when it ends: the shell's log and what cloud-sim saw,
// the log also on standard error when the test failed.
inline void keep_flow_output(const UserFolders& folders, const velk::test::CloudSim* sim, bool failed) {
  Output out(::testing::UnitTest::GetInstance()->current_test_info()->name());
  out.write("rivuzov.log", folders.log());
  if (sim) {
    out.write("cloud-sim-requests.json", sim->requests().value_or(velk::Json()).dump(1));
    out.write("cloud-sim-state.json", sim->state().value_or(velk::Json()).dump(1));
  }
  if (failed) std::cerr << "--- rivuzov output ---\n" << folders.log() << "--- end ---\n";
}

class SimSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = velk::test::CloudSim::start();
    ASSERT_TRUE(started) << started.error();
    sim = new velk::test::CloudSim(std::move(*started));
  }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sim, nullptr);
    ASSERT_TRUE(sim->reset());
  }
  void TearDown() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    Output(std::string(info->test_suite_name()) + "." + info->name()).write("rivuzov.log", folders.log());
    if (HasFailure()) std::cerr << "--- rivuzov output ---\n" << folders.log() << "--- end ---\n";
  }

  static inline velk::test::CloudSim* sim = nullptr;
  UserFolders folders;
};

}  // namespace rivuzov::e2e
