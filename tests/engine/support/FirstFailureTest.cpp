#include "engine/support/FirstFailure.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"

namespace vellum {
namespace {

// Every step runs, and the failure passed on is the first one, with its own type and code.
TEST(FirstFailure, EveryStepRunsAndTheFirstFailurePassesOn) {
  std::vector<std::string> ran;
  TFirstFailure failure;
  failure.Run([&] { ran.push_back("flush"); });
  EXPECT_FALSE(failure.Failed());
  failure.Run([&] {
    ran.push_back("unlock");
    RaiseEngineError(VELLUM_UNLOCKFAILED, {.table = "book"});
  });
  EXPECT_TRUE(failure.Failed());
  failure.Run([&] {
    ran.push_back("close");
    throw std::runtime_error("close failed");
  });
  failure.Run([&] { ran.push_back("forget"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"flush", "unlock", "close", "forget"}));
  try {
    failure.Rethrow();
    ADD_FAILURE() << "Rethrow raised nothing";
  } catch (const EVellumEngineError& e) {
    EXPECT_EQ(e.ErrorCode, VELLUM_UNLOCKFAILED);
  }
}

// A failure caught by the caller's own try block comes first; a later step's does not
// replace it, and nothing kept means nothing raised.
TEST(FirstFailure, AFailureKeptFromACatchBlockComesFirst) {
  TFirstFailure failure;
  try {
    throw std::out_of_range("write failed");
  } catch (...) {
    failure.KeepCurrent();
  }
  failure.Run([] { throw std::runtime_error("unlock failed"); });
  EXPECT_THROW(failure.Rethrow(), std::out_of_range);

  TFirstFailure clean;
  clean.Run([] {});
  EXPECT_FALSE(clean.Failed());
  EXPECT_NO_THROW(clean.Rethrow());
}

}  // namespace
}  // namespace vellum
