// What the library says of its result codes and of itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "orvex.h"

namespace orvex::testing {
namespace {

// Besides the defined codes, the table tries values that have none: a positive one, a negative one
// and INT32_MIN. The last has no positive counterpart in 32 bits, so a lookup that negated the
// code would overflow on it.
TEST(LibraryInfo, EveryResultCodeHasItsOwnText) {
  struct Case {
    std::int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {ORVEX_OK, "success"},
      {ORVEX_ERR_NO_DEVICE, "no device attached"},
      {ORVEX_ERR_INDEX, "device index not below the number of attached devices"},
      {ORVEX_ERR_WRONG_PRODUCT, "not the expected product, or the device could not be opened"},
      {ORVEX_ERR_NOT_OPEN, "device index not open"},
      {ORVEX_ERR_TRANSFER, "a command transfer failed or timed out"},
      {ORVEX_ERR_NO_MEMORY, "not enough memory for the device record"},
      {ORVEX_ERR_TIMEOUT, "time-out: the samples did not arrive in time"},
      {ORVEX_ERR_NOT_READING, "the device index is not reading"},
      {ORVEX_ERR_INVALID_ARGUMENT, "invalid argument"},
      {ORVEX_ERR_CALIBRATION, "calibration could not measure"},
      {ORVEX_ERR_BUSY, "busy"},
      {1, "unknown result code"},
      {ORVEX_ERR_THREAD, "the reader thread could not be started"},
      {-13, "unknown result code"},
      {INT32_MIN, "unknown result code"},
  };
  // Compares the characters and not the pointers, and prints the code, since the loop has no other
  // trace of which row failed.
  for (const Case& test : cases) EXPECT_STREQ(GetOrvexErrorText(test.code), test.text) << test.code;
}

TEST(LibraryInfo, VersionTextMatchesTheHeader) {
  // The expected text is built from the macros this test was compiled with, so a library that
  // reports another version than its header fails here.
  char expected[32];
  std::snprintf(expected, sizeof expected, "%d.%d.%d", ORVEX_VERSION_MAJOR, ORVEX_VERSION_MINOR, ORVEX_VERSION_PATCH);
  EXPECT_STREQ(GetOrvexVersion(), expected);
}

}  // namespace
}  // namespace orvex::testing
