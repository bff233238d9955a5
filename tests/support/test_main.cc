// The test binary's entry: it is also the supervisor that children started
// with ProcessLaunch::ownTree run under (the runner starts our own
// executable for it), so that mode is checked before anything else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process_supervisor.h"

int main(int argc, char** argv) {
  if (auto code = ravo::RunProcessSupervisorIfAsked(argc, argv)) return *code;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
