// The virtual device's firmware rules, driven with explicit times so that pacing is exact.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol.h"
#include "sim/firmware_model.h"

namespace orvex::sim {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// Each test gets a new model and a fixed origin t0. Commands go in through Send and stream bytes
// come out through Read, and both hand the model its time as an argument, so a test moves time
// forward by adding to t0 and does not sleep.
class Firmware : public ::testing::Test {
 protected:
  FirmwareModel model{kVendorId, kProductId};
  const Clock::time_point t0 = Clock::now();

  void Send(Bytes packet, Clock::time_point at) { model.ReceiveCommand(packet.data(), static_cast<int>(packet.size()), at); }
  void Send(Bytes packet) { Send(std::move(packet), t0); }

  // The buffer is refilled with 0xEE before each read, so bytes the model leaves unwritten are not
  // mistaken for data of an earlier read. Whatever the vector held is lost, so a test that needs
  // it must copy it first. `queued` is the number of bytes in requests the host holds pending;
  // with 0 only the FIFO takes up what is not read.
  StreamRead Read(Bytes& into, int length, Clock::time_point at, std::int64_t queued = 0) {
    into.assign(static_cast<std::size_t>(length), 0xEE);
    return model.ReadStream(into.data(), length, at, queued);
  }
};

// A record is the channel number followed by a 24-bit two's complement code, high byte first.
// Codes from 0x800000 up are negative: 0xFFFFFF gives -1 and 0x800000 gives -8388608.
std::int32_t CodeOf(const std::uint8_t* record) {
  std::int32_t code = record[1] << 16 | record[2] << 8 | record[3];
  return code >= 0x800000 ? code - 0x1000000 : code;
}

// The shifts put the little-endian bytes together whatever the host's byte order. The last byte is
// made unsigned first, because as an int it could be shifted into the sign bit; memcpy then
// reinterprets the bits without breaking the aliasing rules.
float FloatAt(const std::uint8_t* bytes) {
  const std::uint32_t bits = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

TEST_F(Firmware, AnswersTheReferenceRequestAndStallsEveryOther) {
  std::uint8_t reply[16] = {};
  ASSERT_EQ(model.ControlIn({0xC0, 0xB2, 0x1800, 0, 12}, reply, sizeof reply), 12);
  EXPECT_FLOAT_EQ(FloatAt(reply), 9.9700f);
  EXPECT_FLOAT_EQ(FloatAt(reply + 4), 0.99700f);
  EXPECT_FLOAT_EQ(FloatAt(reply + 8), 0.099700f);

  model.SetCalReference(1.5f, 2.5f, 3.5f);
  EXPECT_EQ(model.ControlIn({0xC0, 0xB2, 0x1800, 0, 4}, reply, sizeof reply), 4);  // a shorter read
  EXPECT_FLOAT_EQ(FloatAt(reply), 1.5f);

  // Each setup differs from the accepted one in a single field, so every field is shown to be
  // checked by itself; -1 stands for the stall.
  const ControlSetup others[] = {{0x40, 0xB2, 0x1800, 0, 12}, {0xC0, 0xB3, 0x1800, 0, 12},
                                 {0xC0, 0xB2, 0x1801, 0, 12}, {0xC0, 0xB2, 0x1800, 1, 12}};
  for (const ControlSetup& setup : others) EXPECT_EQ(model.ControlIn(setup, reply, sizeof reply), -1);
}

TEST_F(Firmware, LogsEveryPacketButRunsOnlyThoseOfTheRightLength) {
  Send({0x05, 0x11, 0x00});  // start, one byte too long
  Send({0x07});              // channel mask, too short
  Send({0x0B, 0x01});        // no such opcode
  Send({0x09, 0x00, 0x10, 0x0D, 0x0C, 0x00, 0x00, 0x00, 0x01});  // j = 0: no clock, ignored
  EXPECT_FALSE(model.Sampling());
  EXPECT_DOUBLE_EQ(model.SampleRate(), 100000.0);
  // The log puts a length byte before each packet, and the ignored packets are in it too.
  const Bytes expectedLog = {3, 0x05, 0x11, 0x00, 1, 0x07, 2, 0x0B, 0x01,
                             9, 0x09, 0x00, 0x10, 0x0D, 0x0C, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(model.CommandLog(), expectedLog);

  Send({0x09, 0x05, 0x40, 0x0D, 0x0C, 0x00, 0x00, 0x00, 0x00});
  EXPECT_DOUBLE_EQ(model.SampleRate(), 50000.0);
  Send({0x09, 0x01, 0x02, 0xFE, 0xFE, 0x00, 0x01, 0x7F, 0x00});
  EXPECT_NEAR(model.SampleRate(), 3.0036986343503935, 1e-12);
  Send({0x05, 0x11});
  EXPECT_TRUE(model.Sampling());
  Send({0x05, 0x10});
  EXPECT_FALSE(model.Sampling());
  // Sampling must run again here, or the check after the 0x06 packet would pass merely because of
  // the stop before it.
  Send({0x05, 0x11});
  Send({0x06, 0x01});
  EXPECT_FALSE(model.Sampling());
}

TEST_F(Firmware, AnswersTheFirstReadAfterAFifoClearWithAZeroLengthPacket) {
  model.SetPacing(false);
  Send({0x05, 0x11});
  Bytes data;
  EXPECT_EQ(Read(data, 64, t0).kind, StreamRead::Kind::Data);
  Send({0x08, 0x01});
  // The pending zero-length answer makes the stream readable at once, even though the clear has
  // just emptied the FIFO.
  EXPECT_EQ(model.WhenReadable(2048, t0), t0);
  EXPECT_EQ(Read(data, 2048, t0).kind, StreamRead::Kind::ZeroLength);
  EXPECT_EQ(Read(data, 2048, t0).kind, StreamRead::Kind::Data);  // sampling goes on
  Send({0x06, 0x01});
  Send({0x08, 0x01});
  EXPECT_EQ(Read(data, 2048, t0).kind, StreamRead::Kind::ZeroLength);
  EXPECT_EQ(Read(data, 2048, t0).kind, StreamRead::Kind::NotReady);
  // With sampling stopped and the zero-length answer used up, no data will come at any time, which
  // the model reports as the maximum time point.
  EXPECT_EQ(model.WhenReadable(2048, t0), Clock::time_point::max());
}

// Channels 1, 4 and 6: 12-byte sets in 20-byte requests, so sets straddle every request.
TEST_F(Firmware, CountsSetsAcrossRequestBoundaries) {
  model.SetCounting(true);
  model.SetPacing(false);
  Send({0x07, 0x52});
  Send({0x05, 0x11});
  Bytes stream;
  Bytes request;
  // Thirty requests of 20 bytes make 150 records, or 50 sets. Each request carries five records,
  // so the second one begins with record 5: channel 6 of set 1.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Read(request, 20, t0).bytes, 20);
    stream.insert(stream.end(), request.begin(), request.end());
  }
  const std::uint8_t channels[] = {1, 4, 6};
  for (std::size_t record = 0; record < stream.size() / 4; ++record) {
    SCOPED_TRACE(record);
    EXPECT_EQ(stream[4 * record], channels[record % 3]);
    // All channels of a set carry the same count, hence the division by three.
    EXPECT_EQ(CodeOf(&stream[4 * record]), static_cast<std::int32_t>(record / 3));
  }

  Send({0x05, 0x10});
  Send({0x08, 0x01});
  Read(request, 4, t0);  // the zero-length answer
  Send({0x05, 0x11});    // a new start counts from 0 again
  ASSERT_EQ(Read(request, 12, t0).bytes, 12);
  EXPECT_EQ(CodeOf(&request[0]), 0);
  EXPECT_EQ(CodeOf(&request[8]), 0);
  ASSERT_EQ(Read(request, 12, t0).bytes, 12);
  EXPECT_EQ(CodeOf(&request[0]), 1);
}

TEST_F(Firmware, CountingWrapsAtTwoToTheTwentyThird) {
  model.SetCounting(true);
  model.SetPacing(false);
  Send({0x07, 0x80});
  Send({0x05, 0x11});
  // One channel makes 4-byte sets, so this skips codes 0 to 8388606. The next two sets are
  // 0x7FFFFF and then 0: the count returns to zero and does not run into the negative codes.
  Bytes skipped(4 * ((1 << 23) - 1));
  model.ReadStream(skipped.data(), static_cast<int>(skipped.size()), t0);
  Bytes request;
  Read(request, 8, t0);
  EXPECT_EQ(request, (Bytes{7, 0x7F, 0xFF, 0xFF, 7, 0x00, 0x00, 0x00}));
}

TEST_F(Firmware, ConvertsEachChannelsInputThroughItsFrontEndAndRange) {
  model.SetPacing(false);
  // All channels start from the same 0.25 V and an ideal front end, so each expected code below
  // differs only through what is changed for that channel.
  for (int channel = 0; channel < 8; ++channel) {
    model.SetSignal(channel, {0.25, 0.0, 0.0, 0.0});
    model.SetFrontEnd(channel, {1.0, 0.0});
  }
  model.SetFrontEnd(1, {2.0, 0.5});
  model.SetSignal(7, {20.0, 0.0, 0.0, 0.0});
  model.SetSignal(6, {-20.0, 0.0, 0.0, 0.0});
  // The second byte is a bit mask of channels, not a channel number: 0x04 picks channel 2.
  Send({0x01, 0x04, 0x02});  // channel 2: 1 V range
  Send({0x01, 0x08, 0x01});  // channel 3: 0.1 V range
  Send({0x02, 0x10, 0x03});  // channel 4: ground
  Send({0x02, 0x20, 0x02});  // channel 5: calibration source, 1 V reference
  Send({0x0A, 0x05});
  Send({0x05, 0x11});
  Bytes set;
  ASSERT_EQ(Read(set, 32, t0).bytes, 32);
  const std::int32_t expected[] = {
      209715,   // round(0.25 / 10 x 8388607)
      838861,   // 2 x 0.25 + 0.5 = 1.0 V on 10 V
      2097152,  // 0.25 on 1 V
      8388607,  // 0.25 on 0.1 V: clipped
      0,        // ground
      836344,   // 0.99700 V on 10 V
      -8388608, // -20 V: clipped
      8388607,  // 20 V: clipped
  };
  for (int channel = 0; channel < 8; ++channel) {
    SCOPED_TRACE(channel);
    EXPECT_EQ(set[4 * channel], channel);
    EXPECT_EQ(CodeOf(&set[4 * channel]), expected[channel]);
  }
}

TEST_F(Firmware, DefaultInputsCarryTheirDcLevelAndNoise) {
  model.SetPacing(false);
  Send({0x05, 0x11});
  constexpr int kSets = 4000;
  Bytes data(32 * kSets);
  model.ReadStream(data.data(), static_cast<int>(data.size()), t0);
  for (int channel = 0; channel < 8; ++channel) {
    double sum = 0.0, squares = 0.0;
    for (int s = 0; s < kSets; ++s) {
      const double volts = CodeOf(&data[32 * s + 4 * channel]) * 10.0 / 8388607.0;
      sum += volts;
      squares += volts * volts;
    }
    const double mean = sum / kSets;
    // The variance is a tiny difference of large numbers: for channel 7 about 2.5e-9 out of 16.
    // Double keeps it, float would lose it.
    const double deviation = std::sqrt(squares / kSets - mean * mean);
    const double fromMiddle = channel - 3.5;
    // Gain and offset errors grow with the distance from the middle of the channels. Channel 7 has
    // 4 V at a gain of 1.0014 plus 70 uV, so 4.00567 V.
    const double expectedMean = (1.0 + 0.0004 * fromMiddle) * (0.5 + 0.5 * channel) + 20e-6 * fromMiddle;
    // The standard error of a mean over 4000 sets is 50 uV / sqrt(4000), about 0.8 uV, so the 10
    // uV margin leaves ample room for chance.
    EXPECT_NEAR(mean, expectedMean, 1e-5) << channel;
    EXPECT_NEAR(deviation, 50e-6, 5e-6) << channel;
  }
}

TEST_F(Firmware, ASineRunsOnTheSampleClock) {
  model.SetPacing(false);
  model.SetSignal(0, {0.0, 1.0, 1000.0, 0.0});
  model.SetFrontEnd(0, {1.0, 0.0});
  Send({0x07, 0x01});
  Send({0x05, 0x11});
  Bytes data(4 * 100);  // one period at 100 kS/s
  model.ReadStream(data.data(), static_cast<int>(data.size()), t0);
  const std::pair<int, double> points[] = {{0, 0.0}, {25, 1.0}, {50, 0.0}, {75, -1.0}};
  for (const auto& [set, volts] : points) {
    // Set 25 is taken at 0.25 ms, a quarter of the 1 kHz period. The tolerance is below one code,
    // which is 1.19 uV on the 10 V range.
    EXPECT_NEAR(CodeOf(&data[4 * set]) * 10.0 / 8388607.0, volts, 1e-6) << set;
  }
}

TEST_F(Firmware, PacedSetsArriveAtTheSynthesizedRate) {
  model.SetCounting(true);
  Send({0x09, 0x05, 0x40, 0x0D, 0x0C, 0x00, 0x00, 0x00, 0x00});  // 50 kS/s
  Send({0x07, 0x03});                                              // 8-byte sets
  Send({0x05, 0x11}, t0);
  // 2048 bytes are 256 sets: 5.12 ms at 50 kS/s.
  const Clock::time_point due = model.WhenReadable(2048, t0);
  EXPECT_NEAR(std::chrono::duration<double>(due - t0).count(), 256 / 50000.0, 1e-5);
  Bytes request;
  // A set takes 20 us at this rate, so 30 us early the last set is still missing. The read gives
  // nothing rather than a part, and takes nothing: the full request afterwards still ends with set
  // 255.
  EXPECT_EQ(Read(request, 2048, due - microseconds(30)).kind, StreamRead::Kind::NotReady);
  ASSERT_EQ(Read(request, 2048, due).kind, StreamRead::Kind::Data);
  EXPECT_EQ(CodeOf(&request[2040]), 255);
  EXPECT_EQ(model.DroppedSets(), 0);
}

TEST_F(Firmware, DropsWholeSetsBeyondTheFifoWhenNobodyReads) {
  model.SetCounting(true);
  Send({0x07, 0x07});  // 12-byte sets at 100 kS/s
  Send({0x05, 0x11}, t0);
  // After 100 ms, 10,000 sets are due; the 16 KB FIFO keeps 1365 whole sets, the first ones.
  const Clock::time_point later = t0 + milliseconds(100);
  Bytes request;
  ASSERT_EQ(Read(request, 12, later).kind, StreamRead::Kind::Data);
  EXPECT_EQ(CodeOf(&request[0]), 0);
  // The read's own 12 bytes count on top of the FIFO: 16396 / 12 gives 1366 sets kept, numbered 0
  // to 1365, and 8634 dropped.
  const std::int64_t kept = (16384 + 12) / 12;
  EXPECT_EQ(model.DroppedSets(), 10000 - kept);
  Bytes rest(12 * (kept - 1));
  ASSERT_EQ(model.ReadStream(rest.data(), static_cast<int>(rest.size()), later).kind, StreamRead::Kind::Data);
  EXPECT_EQ(CodeOf(&rest[rest.size() - 12]), kept - 1);
  // Ten microseconds are one set period at 100 kS/s, so exactly one new set has arrived. Its
  // number is 10000 because the count also runs over the dropped sets.
  ASSERT_EQ(Read(request, 12, later + microseconds(10)).kind, StreamRead::Kind::Data);
  EXPECT_EQ(CodeOf(&request[0]), 10000);  // the gap shows

  // Requests the host keeps queued take what comes, as a real bus would: nothing is dropped.
  Send({0x05, 0x10});
  // The clear's zero-length answer has to be read before the new start, or the data read below
  // would get it instead.
  Send({0x08, 0x01});
  Read(request, 12, later);
  Send({0x05, 0x11}, later);
  EXPECT_EQ(model.DroppedSets(), 0);
  // The 10,000 sets due by now are 120,000 bytes, far more than the FIFO holds but well within the
  // 524,288 bytes queued.
  ASSERT_EQ(Read(request, 12, later + milliseconds(100), 256 * 2048).kind, StreamRead::Kind::Data);
  EXPECT_EQ(model.DroppedSets(), 0);
}

TEST_F(Firmware, AnEmptyChannelMaskProducesNothing) {
  model.SetPacing(false);
  // Sampling does start, but a set without channels has no bytes, so no read can ever be filled
  // and the readable time is again the maximum.
  Send({0x07, 0x00});
  Send({0x05, 0x11});
  Bytes request;
  EXPECT_EQ(Read(request, 16, t0).kind, StreamRead::Kind::NotReady);
  EXPECT_EQ(model.WhenReadable(16, t0), Clock::time_point::max());
}

}  // namespace
}  // namespace orvex::sim
