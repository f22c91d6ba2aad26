// Records to volts. Every record is dealt to the next enabled channel; runs of whole sample sets
// go through the kernels of record_kernels.h.
#include "decoder.h"

#include <algorithm>
#include <bit>
#include <cstddef>

#include "ring_exchange.h"

namespace orvex {
namespace {

// The decoding of one transfer: the device's phase and positions in locals, written back once.
class TransferDecoder {
 public:
  explicit TransferDecoder(DeviceSlot& slot)
      : slot_(slot),
        record_(*slot.record),
        mask_(static_cast<std::uint8_t>(record_.channelMask.load(std::memory_order_relaxed) & 0xFF)),
        writePos_(slot.writePos),
        bit_(slot.nextChannelBit) {
    int members = 0;  // counted in a local: the member arrays could alias a member counter
    for (unsigned rest = mask_; rest != 0; rest &= rest - 1) {
      const int channel = std::countr_zero(rest);
      setChannels_[members] = channel;
      memberOf_[channel] = members;
      memberScales_[members] = ChannelScale{record_.range[channel].load(std::memory_order_relaxed),
                                            record_.gain[channel].load(std::memory_order_relaxed),
                                            record_.offset[channel].load(std::memory_order_relaxed)};
      ++members;
    }
    setSize_ = members;
  }

  // The ring places the next `recordCount` records touch, from writePos on: the current set's
  // place (whose earlier members may be written already) and every place after it that they
  // reach. 0 when they are dropped.
  std::int32_t PlacesFor(int recordCount) const {
    if (mask_ == 0 || recordCount <= 0) return 0;
    const int placed = std::popcount(static_cast<unsigned>(mask_ & (bit_ - 1u)));
    return (placed + recordCount + setSize_ - 1) / setSize_;
  }

  // `bytes`: the transfer buffer, kSlotBufferBytes long, of which recordCount records came in.
  void Decode(const std::uint8_t* bytes, int recordCount) {
    if (mask_ == 0) return;  // no channel to deal to: the records are dropped
    bufferEnd_ = bytes + kSlotBufferBytes;
    int next = 0;
    while (next < recordCount) {
      if ((AtSetBoundary() || SetPending()) && recordCount - next >= setSize_) {
        next += WholeSets(bytes + static_cast<std::ptrdiff_t>(next) * kRecordBytes, recordCount - next);
      } else {
        PlaceRecord(bytes + static_cast<std::ptrdiff_t>(next) * kRecordBytes);
        ++next;
      }
    }
  }

  // Writes the phase back and publishes the completed sets.
  void Finish() {
    slot_.writePos = writePos_;
    slot_.nextChannelBit = bit_;
    if (completedSets_ > 0) Publish();
  }

 private:
  // No enabled channel below the search start: the next record opens a set (the previous one may
  // still wait for that record to complete it).
  bool AtSetBoundary() const { return (mask_ & (bit_ - 1u)) == 0; }
  bool SetPending() const { return (mask_ & ~(bit_ - 1u) & 0xFFu) == 0; }

  void CompleteSet() {
    bit_ = 1;
    writePos_ = writePos_ + 1 == kRingLength ? 0 : writePos_ + 1;
    ++completedSets_;
  }

  void ShiftBit() {
    bit_ = static_cast<std::uint8_t>(bit_ << 1);
    if (bit_ == 0) CompleteSet();
  }

  void PlaceRecord(const std::uint8_t* record) {
    const std::int32_t code = RecordCode(record);
    while ((bit_ & mask_) == 0) ShiftBit();
    const int channel = std::countr_zero(bit_);
    record_.rings[channel][writePos_] = CodeToVolts(code, memberScales_[memberOf_[channel]]);
    ShiftBit();
  }

  // Writes as many whole sets as the records and the ring's end allow; returns the records used.
  int WholeSets(const std::uint8_t* bytes, int recordsLeft) {
    if (SetPending()) CompleteSet();  // the record that follows completes it
    const int sets = std::min(recordsLeft / setSize_, kRingLength - writePos_);
    float* destinations[kChannels];
    for (int member = 0; member < setSize_; ++member) destinations[member] = &record_.rings[setChannels_[member]][writePos_];
    SetRun(destinations, bytes, sets, setSize_, memberScales_.data(), static_cast<std::size_t>(bufferEnd_ - bytes));
    // Every set but the last is completed by the first record of the one after it; the last is
    // completed now only when channel 7 closes it, otherwise by the next record to come.
    const bool closedByChannel7 = (mask_ & 0x80) != 0;
    const int completedNow = closedByChannel7 ? sets : sets - 1;
    completedSets_ += completedNow;
    writePos_ += completedNow;
    if (writePos_ == kRingLength) writePos_ = 0;
    bit_ = closedByChannel7 ? 1 : static_cast<std::uint8_t>(1u << (setChannels_[setSize_ - 1] + 1));
    return sets * setSize_;
  }

  // One update of freeCount for all sets of the transfer, after their values are stored.
  void Publish() { PublishSets(record_, completedSets_); }

  DeviceSlot& slot_;
  DeviceRecord& record_;
  const std::uint8_t mask_;
  int setSize_ = 0;  // channels enabled in mask_
  // The enabled channels only: the member's channel, each enabled channel's member, and the
  // members' scales.
  std::array<int, kChannels> setChannels_;
  std::array<int, kChannels> memberOf_;
  std::array<ChannelScale, kChannels> memberScales_;
  std::int32_t writePos_;
  std::uint8_t bit_;
  const std::uint8_t* bufferEnd_ = nullptr;
  std::int64_t completedSets_ = 0;
};

}  // namespace

void DecodeTransfer(DeviceSlot& slot, int byteCount) {
  const int recordCount = std::min(byteCount, kSlotBufferBytes) / kRecordBytes;
  if (recordCount <= 0) return;
  TransferDecoder decoder(slot);
  // The places it writes are free before it writes them: full rings give up their oldest sets.
  ReservePlaces(*slot.record, decoder.PlacesFor(recordCount));
  decoder.Decode(slot.record->transferBuffers[slot.slotIndex], recordCount);
  decoder.Finish();
}

}  // namespace orvex
