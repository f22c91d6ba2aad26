// The device's wire, in one place: its identity and endpoints, the command packets on bulk OUT,
// the calibration-reference request on endpoint 0 and the sample records on bulk IN. The host
// side (commands, calibration, the sample clock, opening and both transport backends) speaks it
// through these names. The virtual device's firmware (lib/sim) decodes the bytes on its own, and
// the tests keep their literal packets, so that a slip here shows up against both.
#pragma once

#include <cstdint>

#include "orvex.h"

namespace orvex {

// --- Identity and endpoints -----------------------------------------------------------------

// Every device of this vendor counts as one of ours; only this product opens.
inline constexpr std::uint16_t kVendorId = ORVEX_VENDOR_ID;
inline constexpr std::uint16_t kProductId = ORVEX_PRODUCT_ID;

inline constexpr std::uint8_t kControlEndpoint = 0x00;
inline constexpr std::uint8_t kCommandEndpoint = 0x02;  // bulk OUT: command packets
inline constexpr std::uint8_t kDataEndpoint = 0x86;     // bulk IN: sample records
// wMaxPacketSize of both bulk endpoints at high speed.
inline constexpr int kBulkPacketBytes = 512;

// --- Sample records -------------------------------------------------------------------------

inline constexpr int kChannels = ORVEX_CHANNELS;
// Byte 0 the channel number, bytes 1 to 3 the 24-bit two's-complement code, most significant
// byte first.
inline constexpr int kRecordBytes = 4;
// The code of a reading at +full scale: 2^23 - 1.
inline constexpr std::int32_t kFullScaleCode = 8'388'607;

// --- Command packets: the opcode, then its argument bytes -----------------------------------

enum class Opcode : std::uint8_t {
  kRange = 1,               // channel mask, RangeCode
  kInputSignal = 2,         // channel mask, InputSignal
  kClockSource = 3,         // 0 external reference, otherwise the internal one
  kPfi = 4,                 // PfiByte
  kTrigger = 5,             // TriggerByte
  kStopSampling = 6,        // kCommandArgument
  kChannelMask = 7,         // the enabled channels, bit k for channel k
  kClearFifo = 8,           // kCommandArgument
  kSampleClock = 9,         // the synthesizer's eight bytes (sample_clock.h)
  kCalibrationSource = 10,  // CalibrationSource
};

// The argument byte of the opcodes that take none of their own.
inline constexpr std::uint8_t kCommandArgument = 0x01;

enum class RangeCode : std::uint8_t { k10V = 0, k100mV = 1, k1V = 2, k10mV = 3 };

enum class InputSignal : std::uint8_t { kDcInput = 0, kCalibrationSource = 2, kGround = 3 };

// What the calibration source outputs: the reference of one range.
enum class CalibrationSource : std::uint8_t { k10V = 0, k100mV = 4, k1V = 5 };

// The input ranges, in orvex.h's order (its ORVEX_RANGE_* values are the one source of them, for
// the library and, generated from the header, for Python): the volts, the code opcode 1 sends,
// and for the ranges calibration has a reference for, the calibration source that outputs it and
// its place in the device's answer to the reference request (kReferenceCount of them).
struct InputRange {
  float volts;
  RangeCode code;
  bool hasReference;
  CalibrationSource source;  // when hasReference
  int reference;             // when hasReference: 0 the 10 V reference, 1 the 1 V, 2 the 0.1 V
};
inline constexpr InputRange kInputRanges[] = {
    {ORVEX_RANGE_10V, RangeCode::k10V, true, CalibrationSource::k10V, 0},
    {ORVEX_RANGE_1V, RangeCode::k1V, true, CalibrationSource::k1V, 1},
    {ORVEX_RANGE_100MV, RangeCode::k100mV, true, CalibrationSource::k100mV, 2},
    {ORVEX_RANGE_10MV, RangeCode::k10mV, false, CalibrationSource::k10V, -1},
};

// The range of exactly `volts` (10, 1, 0.1 or 0.01 as floats), or null.
constexpr const InputRange* RangeOf(float volts) {
  for (const InputRange& range : kInputRanges) {
    if (range.volts == volts) return &range;
  }
  return nullptr;
}

// The public codes of orvex.h go out on the wire as they are.
static_assert(ORVEX_SIGNAL_DC == static_cast<int>(InputSignal::kDcInput) &&
              ORVEX_SIGNAL_CALIBRATION == static_cast<int>(InputSignal::kCalibrationSource) &&
              ORVEX_SIGNAL_GROUND == static_cast<int>(InputSignal::kGround));
static_assert(ORVEX_CALI_SOURCE_10V == static_cast<int>(CalibrationSource::k10V) &&
              ORVEX_CALI_SOURCE_1V == static_cast<int>(CalibrationSource::k1V) &&
              ORVEX_CALI_SOURCE_100MV == static_cast<int>(CalibrationSource::k100mV));

// The byte of any of the codes above.
template <typename Code>
constexpr std::uint8_t Byte(Code code) {
  return static_cast<std::uint8_t>(code);
}

// Channel masks of opcodes 1 and 2.
inline constexpr std::uint8_t kAllChannels = ORVEX_ALL_CHANNELS;

// The trigger byte: upper field in bits 7-6, middle in bits 5-4, lower in bits 3-0; wider values
// carry upward and what passes bit 7 is dropped.
constexpr std::uint8_t TriggerByte(std::int64_t upper, std::int64_t middle, std::int64_t lower) {
  return static_cast<std::uint8_t>((upper * 64 + middle * 16 + lower) & 0xFF);
}
// The trigger set up, and sampling started.
inline constexpr std::uint8_t kTriggerPrepare = TriggerByte(0, 1, 0);
inline constexpr std::uint8_t kTriggerStart = TriggerByte(0, 1, 1);

// The PFI byte: upper field in bits 7-6, lower in bits 5-0, as the trigger byte carries.
constexpr std::uint8_t PfiByte(std::int64_t upper, std::int64_t lower) {
  return static_cast<std::uint8_t>((upper * 64 + lower) & 0xFF);
}

// The synthesizer's reference when the clock source is internal.
inline constexpr std::uint64_t kInternalClockHz = 50'000'000;
// The synthesizer's output per sample: 128 in rate mode 1, 512 in rate mode 0.
inline constexpr double kFastModeFactor = 128.0;
inline constexpr double kSlowModeFactor = 512.0;

// --- The calibration-reference request on endpoint 0 ---------------------------------------

// Device to host, vendor request, to the device: bmRequestType 0xC0.
inline constexpr std::uint8_t kReferenceDirection = 1;  // device to host
inline constexpr std::uint8_t kReferenceType = 2;       // vendor
inline constexpr std::uint8_t kReferenceRecipient = 0;  // device
inline constexpr std::uint8_t kReferenceRequest = 0xB2;
inline constexpr std::uint16_t kReferenceValue = 0x1800;
inline constexpr std::uint16_t kReferenceIndex = 0;
// The answer: the true volts of the 10 V, 1 V and 0.1 V references, little-endian floats.
inline constexpr int kReferenceCount = 3;
inline constexpr int kReferenceReplyBytes = 4 * kReferenceCount;

}  // namespace orvex
