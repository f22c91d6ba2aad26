#include "transfer_size.h"

#include <numbers>

#include "capacities.h"
#include "protocol.h"

namespace orvex {

std::int32_t PacketsPerTransfer(double rate, int channels, int maxPacketSize, std::int32_t latencyMs) {
  if (maxPacketSize <= 0 || latencyMs <= 0) return kMinPacketsPerTransfer;
  std::int32_t most = kMaxPacketsPerTransfer;
  while (most > kMinPacketsPerTransfer && most * maxPacketSize > kSlotBufferBytes) most /= 2;
  const double packets = rate * channels * kRecordBytes * (latencyMs * 1e-3) / maxPacketSize;
  std::int32_t chosen = kMinPacketsPerTransfer;
  // Past the geometric mean of two powers the larger one is nearer by ratio. NaN never passes.
  while (chosen < most && packets > chosen * std::numbers::sqrt2) chosen *= 2;
  return chosen;
}

}  // namespace orvex
