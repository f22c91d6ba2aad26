// The virtual device's analog signals: the noise's statistics and the sine's timing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "sim/record_generator.h"

namespace orvex::sim {
namespace {

std::int32_t CodeOf(const std::uint8_t* record) {
  const std::int32_t code = record[1] << 16 | record[2] << 8 | record[3];
  return code >= 0x800000 ? code - 0x1000000 : code;
}

double VoltsOf(const std::uint8_t* record, double rangeVolts) { return CodeOf(record) * rangeVolts / kFullScaleCode; }

// Channels 2 and 5 on the 10 V range: channel 2 with 1 V of noise around 0.25 V, through a
// front end of gain 1.5 and offset -0.1 V; channel 5 with 0.5 V of noise and no error.
TEST(RecordGeneratorTest, NoiseHasItsMeanSpreadAndShapeAndIsIndependent) {
  RecordGenerator generator(12345);
  generator.SetMask(0x24);
  generator.channels[2].signal = {0.25, 0.0, 0.0, 1.0};
  generator.channels[2].frontEnd = {1.5, -0.1};
  generator.channels[5].signal = {0.0, 0.0, 0.0, 0.5};
  constexpr int kSets = 500'000;
  std::vector<std::uint8_t> records(static_cast<std::size_t>(kSets) * generator.SetBytes());
  // In runs of varied length, as the FIFO asks for them.
  for (std::int64_t set = 0, run = 1; set < kSets; set += run, run = run % 97 + 1) {
    const std::int64_t count = std::min<std::int64_t>(run, kSets - set);
    generator.WriteSets(&records[static_cast<std::size_t>(set) * 8], set, count, 100000.0);
  }

  struct Channel {
    double mean, deviation;
  };
  const Channel expected[] = {{1.5 * 0.25 - 0.1, 1.5}, {0.0, 0.5}};
  std::vector<double> z[2];
  for (int member = 0; member < 2; ++member) {
    double sum = 0.0, squares = 0.0;
    for (int s = 0; s < kSets; ++s) {
      const std::uint8_t* record = &records[static_cast<std::size_t>(s) * 8 + 4 * member];
      ASSERT_EQ(record[0], member == 0 ? 2 : 5);
      const double volts = VoltsOf(record, 10.0);
      sum += volts;
      squares += volts * volts;
      z[member].push_back((volts - expected[member].mean) / expected[member].deviation);
    }
    const double mean = sum / kSets;
    const double deviation = std::sqrt(squares / kSets - mean * mean);
    SCOPED_TRACE(member);
    // Four standard errors: 4 / sqrt(500,000) of a deviation for the mean, about 0.4 % for it.
    EXPECT_NEAR(mean, expected[member].mean, 4.0 * expected[member].deviation / std::sqrt(kSets));
    EXPECT_NEAR(deviation / expected[member].deviation, 1.0, 0.004);
    // The normal distribution's shape: the share within one, two and three deviations.
    const double within[] = {0.682689, 0.954500, 0.997300};
    for (int k = 1; k <= 3; ++k) {
      int inside = 0;
      for (double value : z[member]) inside += std::fabs(value) <= k ? 1 : 0;
      EXPECT_NEAR(static_cast<double>(inside) / kSets, within[k - 1], 0.003) << k << " deviations";
    }
  }
  // No correlation from one set to the next, nor between the channels (four standard errors).
  double lagged = 0.0, across = 0.0;
  for (int s = 0; s + 1 < kSets; ++s) {
    lagged += z[0][static_cast<std::size_t>(s)] * z[0][static_cast<std::size_t>(s) + 1];
    across += z[0][static_cast<std::size_t>(s)] * z[1][static_cast<std::size_t>(s)];
  }
  EXPECT_NEAR(lagged / kSets, 0.0, 4.0 / std::sqrt(kSets));
  EXPECT_NEAR(across / kSets, 0.0, 4.0 / std::sqrt(kSets));
}

// Set n is sampled at n / rate: in runs of every length, after numbers that were skipped (sets a
// full FIFO dropped) and far into a stream.
TEST(RecordGeneratorTest, ASineStaysOnTheSampleClock) {
  constexpr double kRate = 96'000.0, kHz = 1234.5, kAmplitude = 0.8, kDc = 0.1;
  RecordGenerator generator(1);
  generator.SetMask(0x01);
  generator.channels[0].signal = {kDc, kAmplitude, kHz, 0.0};
  generator.channels[0].rangeCode = 2;  // 1 V: a code is 0.12 uV
  std::vector<std::uint8_t> records(4 * 2000);
  std::int64_t worstCodes = 0;
  std::int64_t first = 0;
  for (int run = 0; run < 400; ++run) {
    const std::int64_t count = 1 + (run * 37) % 2000;
    if (run == 200) first = 10'000'000'000;  // a day of samples later
    generator.WriteSets(records.data(), first, count, kRate);
    for (std::int64_t i = 0; i < count; ++i) {
      const double seconds = static_cast<double>(first + i) / kRate;
      const double volts = kDc + kAmplitude * std::sin(2.0 * std::numbers::pi * kHz * seconds);
      const std::int64_t expected = std::lround(volts / 1.0 * kFullScaleCode);
      worstCodes = std::max<std::int64_t>(worstCodes, std::llabs(CodeOf(&records[4 * i]) - expected));
    }
    first += count + run % 3;  // now and then a set or two skipped
  }
  // A day into the stream the time n / rate keeps only about 1e-16 of its value: 1e-11 s, a
  // few codes at this slope; near the start the sine agrees to the last code.
  EXPECT_LE(worstCodes, 4);
}

TEST(RecordGeneratorTest, InputsWithoutSineOrNoiseGiveOneCode) {
  RecordGenerator generator(1);
  generator.SetMask(0x07);
  generator.channels[0].signal = {2.5, 0.0, 1000.0, 0.0};  // a sine frequency without amplitude
  generator.channels[1].signal = {2.5, 1.0, 1000.0, 1.0};
  generator.channels[1].inputCode = 3;  // ground
  generator.channels[2].inputCode = kInputCalSource;
  generator.calSourceVolts = 9.97;
  std::vector<std::uint8_t> records(12 * 300);
  generator.WriteSets(records.data(), 0, 300, 100000.0);
  for (int s = 0; s < 300; ++s) {
    EXPECT_EQ(CodeOf(&records[12 * s]), ConvertToCode(2.5, 10.0));
    EXPECT_EQ(CodeOf(&records[12 * s + 4]), 0);
    EXPECT_EQ(CodeOf(&records[12 * s + 8]), ConvertToCode(9.97, 10.0));
  }
}

}  // namespace
}  // namespace orvex::sim
