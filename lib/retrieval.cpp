// GetAi, GetAiOverwritten and GetAiTransferErrors.
#include "retrieval.h"

#include "device_table.h"
#include "orvex.h"
#include "ring_exchange.h"

using namespace orvex;

// Each export leases the index's record and answers ORVEX_ERR_NOT_OPEN without one; GetAi then
// hands over to TakeSets, while the two counter reads take no lock.
extern "C" ORVEX_API int32_t GetAi(int32_t index, int32_t count, int32_t mask, float* data, int32_t timeoutMs) {
  // The lease keeps the record alive for this call, also when the index is closed meanwhile.
  const std::shared_ptr<DeviceRecord> record = LeaseRecord(index);
  if (record == nullptr) return ORVEX_ERR_NOT_OPEN;
  const auto channels = static_cast<std::uint8_t>(mask & 0xFF);
  // Null passes when nothing would be copied: with no channel selected, sets are still consumed.
  if (data == nullptr && count > 0 && channels != 0) return ORVEX_ERR_INVALID_ARGUMENT;
  // A negative count turns huge (-1 becomes 4294967295), which the unread sets can't reach, so the
  // call fails before copying.
  return TakeSets(*record, static_cast<std::uint32_t>(count), channels, data, timeoutMs);
}

extern "C" ORVEX_API int64_t GetAiOverwritten(int32_t index) {
  const std::shared_ptr<DeviceRecord> record = LeaseRecord(index);
  if (record == nullptr) return ORVEX_ERR_NOT_OPEN;
  // Relaxed suffices: the count is returned alone and orders no other data.
  return record->overwrittenSets.load(std::memory_order_relaxed);
}

extern "C" ORVEX_API int64_t GetAiTransferErrors(int32_t index) {
  const std::shared_ptr<DeviceRecord> record = LeaseRecord(index);
  if (record == nullptr) return ORVEX_ERR_NOT_OPEN;
  return record->failedTransfers.load(std::memory_order_relaxed);
}
