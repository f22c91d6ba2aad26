// The fast synthesizer search picks exactly the setting of the literal search.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clock_rules_oracle.h"
#include "expected_clock_settings.h"
#include "literal_clock_search.h"

namespace orvex::testing {
namespace {

std::string Describe(const std::optional<ClockSetting>& setting) {
  if (!setting) return "no setting";
  return "i " + std::to_string(setting->postDivider) + ", j " + std::to_string(setting->referenceDivider) +
         ", k " + std::to_string(setting->multiplier) + ", A " + std::to_string(setting->countA) + ", B " +
         std::to_string(setting->countB) + ", mode " + std::to_string(setting->rateMode);
}

TEST(ClockSearch, PicksTheLiteralSearchSettingForEveryTabledRequest) {
  for (const ExpectedClockSetting& row : kExpectedClockSettings) {
    const std::optional<ClockSetting> chosen = ChooseClockSetting(row.referenceHz, row.rate);
    EXPECT_EQ(chosen, row.Setting()) << "reference " << row.referenceHz << " Hz, rate " << row.rate
                                     << ": got " << Describe(chosen) << ", expected " << Describe(row.Setting());
  }
}

// The table is only as good as the oracle that wrote it; a few requests are searched afresh,
// among them full walks without an exact hit.
TEST(ClockSearch, AgreesWithTheLiteralSearchRunNow) {
  struct Request {
    std::uint64_t referenceHz;
    double rate;
  };
  for (const Request& request : {Request{50'000'000, 78'126.0}, Request{50'000'000, 0.0},
                                 Request{12'288'000, 33'333.3}, Request{50'000'000, 1'234.0},
                                 Request{48'000'000, 44'100.0}, Request{10'000'000, 250'000.0}}) {
    const std::optional<ClockSetting> literal = LiteralClockSearch(request.referenceHz, request.rate);
    EXPECT_EQ(ChooseClockSetting(request.referenceHz, request.rate), literal)
        << "reference " << request.referenceHz << " Hz, rate " << request.rate;
    // The fuzzer's oracle, too, must be the literal search.
    EXPECT_EQ(ClockRulesOracle(request.referenceHz, request.rate), literal)
        << "oracle: reference " << request.referenceHz << " Hz, rate " << request.rate;
  }
}

// The oracle on the whole table (it takes milliseconds where the literal search takes seconds).
TEST(ClockSearch, TheFuzzersOracleAgreesWithTheTable) {
  for (const ExpectedClockSetting& row : kExpectedClockSettings) {
    if (row.rate * 128.0 > 920'000'000.0) continue;  // outside the oracle's domain
    EXPECT_EQ(ClockRulesOracle(row.referenceHz, row.rate), row.Setting()) << row.referenceHz << " Hz, " << row.rate;
  }
}

TEST(ClockSearch, RefusesRatesOutsideTheNumbers) {
  for (double rate : {-1.0, -1e-300, std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                      1e300, std::numeric_limits<double>::max()}) {
    EXPECT_EQ(ChooseClockSetting(50'000'000, rate), std::nullopt) << rate;
  }
  EXPECT_EQ(ChooseClockSetting(0, 50'000.0), std::nullopt);
}

}  // namespace
}  // namespace orvex::testing
