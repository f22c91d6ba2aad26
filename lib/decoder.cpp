// Records to volts. Every record is dealt to the next enabled channel; runs of whole sample sets
// go through the kernels of record_kernels.h.
#include "decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>


namespace orvex {
namespace {

// The decoding of one transfer: the device's phase and positions in locals, written back once.
// The records go to the enabled channels (the set's members) in turn; the phase is kept as the
// number of members of the current set already written, from which nextChannelBit follows.
class TransferDecoder {
 public:
  TransferDecoder(const TransferSettings& settings, DecoderPosition& position, RingExchange& rings)
      : rings_(rings), position_(position), mask_(settings.mask), writePos_(position.writePos) {
    // The search for the next record's channel starts at nextChannelBit: every member below it
    // is written already.
    const unsigned below = position.nextChannelBit - 1u;
    int members = 0;  // counted in locals: the member arrays could alias a member counter
    int placed = 0;
    for (unsigned rest = mask_; rest != 0; rest &= rest - 1) {
      const int channel = std::countr_zero(rest);
      memberChannels_[members] = channel;
      const ChannelScale& scale = settings.scales[static_cast<std::size_t>(channel)];
      memberRings_[members] = rings_.Ring(channel);
      memberScales_.range[members] = scale.range;
      memberScales_.gain[members] = scale.gain;
      memberScales_.offset[members] = scale.offset;
      placed += (below >> channel) & 1u;
      ++members;
    }
    setSize_ = members;
    placed_ = placed;
    lastChannel_ = members > 0 ? memberChannels_[members - 1] : 0;
  }

  // The ring places the next `recordCount` records touch, from writePos on: the current set's
  // place (whose earlier members may be written already) and every place after it that they
  // reach. 0 when they are dropped.
  std::int32_t PlacesFor(int recordCount) const {
    if (mask_ == 0 || recordCount <= 0) return 0;
    return (placed_ + recordCount + setSize_ - 1) / setSize_;
  }

  // `bytes`: the transfer buffer, kSlotBufferBytes long, of which recordCount records came in.
  // The rest of the current set record by record, then runs of whole sets, then the first
  // members of the set that the next transfer goes on with.
  void Decode(const std::uint8_t* bytes, int recordCount) {
    if (mask_ == 0) return;  // no channel to deal to: the records are dropped
    // A set whose members are all written waits only for a record to complete it: it keeps its
    // mark, and the records go to the places after it.
    const std::int32_t complete = placed_ == setSize_ ? 1 : 0;
    MarkCarriedChannels(writePos_ + complete == kRingLength ? 0 : writePos_ + complete,
                        PlacesFor(recordCount) - complete);
    const std::uint8_t* const bufferEnd = bytes + kSlotBufferBytes;
    const std::uint8_t* next = bytes;
    const std::uint8_t* const end = bytes + static_cast<std::ptrdiff_t>(recordCount) * kRecordBytes;
    if (placed_ > 0 && placed_ < setSize_ && next < end) next = PlaceMembers(next, end);
    while (end - next >= static_cast<std::ptrdiff_t>(setSize_) * kRecordBytes) {
      next = WholeSets(next, static_cast<int>((end - next) / kRecordBytes), bufferEnd);
    }
    if (next < end) next = PlaceMembers(next, end);
  }

  // Writes the phase back and adds the samples at full scale to the stream's counts; returns the
  // sets completed. The counts are stored before the caller publishes the sets, so a GetAi that
  // takes them is followed by counts that include them.
  std::int64_t Finish(ClippedCounts& clipped) {
    position_.writePos = writePos_;
    if (mask_ != 0) position_.nextChannelBit = NextChannelBit();
    for (int member = 0; member < setSize_; ++member) {
      if (memberClipped_[member] == 0) continue;
      std::atomic<std::int64_t>& count = clipped[static_cast<std::size_t>(memberChannels_[member])];
      count.store(count.load(std::memory_order_relaxed) + memberClipped_[member], std::memory_order_relaxed);
    }
    return completedSets_;
  }

 private:
  // The bit the next record's channel search starts from: past the last member written, or 1
  // at a set's start. A set closed by a member below channel 7 still waits for the next record
  // to complete it.
  std::uint8_t NextChannelBit() const {
    if (placed_ == 0) return 1;
    return static_cast<std::uint8_t>(1u << (memberChannels_[placed_ - 1] + 1));
  }

  // The sets at the `places` places from `from` on carry this transfer's channels: a place is
  // marked by the last transfer that writes a value into it, so a set begun under another mask
  // carries only the channels of the one that finishes it.
  void MarkCarriedChannels(std::int32_t from, std::int32_t places) {
    const std::int32_t first = std::min(places, kRingLength - from);
    std::uint8_t* carried = rings_.CarriedChannels();
    std::memset(&carried[from], mask_, static_cast<std::size_t>(first));
    std::memset(&carried[0], mask_, static_cast<std::size_t>(places - first));
  }

  void CompleteSet() {
    writePos_ = writePos_ + 1 == kRingLength ? 0 : writePos_ + 1;
    ++completedSets_;
    placed_ = 0;
  }

  // A record completes a set whose members are all written; channel 7 completes its set at once.
  void CompletePendingSet() {
    if (placed_ == setSize_) CompleteSet();
  }
  void SetWritten() {
    if (placed_ == setSize_ && lastChannel_ == kChannels - 1) CompleteSet();
  }

  // Records one by one to the members after the ones written, up to the set's last member.
  const std::uint8_t* PlaceMembers(const std::uint8_t* record, const std::uint8_t* end) {
    CompletePendingSet();
    for (; record < end && placed_ < setSize_; record += kRecordBytes, ++placed_) {
      const std::int32_t code = RecordCode(record);
      memberClipped_[placed_] += AtFullScale(code) ? 1 : 0;
      memberRings_[placed_][writePos_] = CodeToVolts(code, memberScales_.Of(placed_));
    }
    SetWritten();
    return record;
  }

  // Writes as many whole sets as the records and the ring's end allow; returns where they end.
  const std::uint8_t* WholeSets(const std::uint8_t* records, int recordsLeft, const std::uint8_t* bufferEnd) {
    CompletePendingSet();  // the record that follows completes it
    const int sets = std::min(recordsLeft / setSize_, kRingLength - writePos_);
    SetRun(memberRings_.data(), writePos_, records, sets, setSize_, memberScales_,
           static_cast<std::size_t>(bufferEnd - records), memberClipped_.data());
    // Every set but the last is completed by the first record of the one after it; the last is
    // completed now only when channel 7 closes it, otherwise by the next record to come.
    const int completedNow = lastChannel_ == kChannels - 1 ? sets : sets - 1;
    completedSets_ += completedNow;
    writePos_ += completedNow;
    if (writePos_ == kRingLength) writePos_ = 0;
    placed_ = completedNow == sets ? 0 : setSize_;
    return records + static_cast<std::ptrdiff_t>(sets) * setSize_ * kRecordBytes;
  }

  RingExchange& rings_;
  DecoderPosition& position_;
  const std::uint8_t mask_;
  int setSize_ = 0;      // channels enabled in mask_
  int lastChannel_ = 0;  // the highest of them
  // The enabled channels only, in ascending order: the member's channel, ring and scale.
  std::array<int, kChannels> memberChannels_;
  std::array<float*, kChannels> memberRings_;
  MemberScales memberScales_;  // filled for the members only
  std::array<std::int64_t, kChannels> memberClipped_{};  // this transfer's samples at full scale
  std::int32_t writePos_;
  int placed_ = 0;  // members of the set at writePos_ written (setSize_: it waits for completion)
  std::int64_t completedSets_ = 0;
};

}  // namespace

std::int64_t DecodeTransfer(const std::uint8_t* transfer, int byteCount, const TransferSettings& settings,
                            DecoderPosition& position, RingExchange& rings, std::atomic<std::int64_t>& overwritten,
                            ClippedCounts& clipped) {
  const int recordCount = std::min(byteCount, kSlotBufferBytes) / kRecordBytes;
  if (recordCount <= 0) return 0;
  TransferDecoder decoder(settings, position, rings);
  // The places it writes are free before it writes them: full rings give up their oldest sets.
  // A transfer touches at most one place more than it has records, so while the rings have that
  // much room (only the decoder takes free places) nothing needs counting.
  if (!rings.HasFree(recordCount + 1)) rings.ReservePlaces(decoder.PlacesFor(recordCount), overwritten);
  decoder.Decode(transfer, recordCount);
  return decoder.Finish(clipped);
}

}  // namespace orvex
