#include "testing/seam.h"

#include <cstdio>
#include <cstdlib>

#include "device_table.h"
#include "stream.h"
#include "streaming.h"
#include "thread_start.h"

namespace orvex::seam {
namespace {

// Runs `look` on the open slot of `index` with its control lock held; `otherwise` when the index
// is not open.
template <typename Result, typename Look>
Result OnOpenSlot(std::int32_t index, Result otherwise, Look&& look) {
  const IndexControl control(index);
  DeviceSlot* slot = control.OpenSlot();
  if (slot == nullptr) return otherwise;
  return look(*slot);
}

RingState StateOfRings(RingExchange& rings) {
  const RingExchange::Look look = rings.LookInside();
  return {look.readPos, look.freeCount, look.unread, look.sleepingCalls};
}

void Mark(std::uint8_t* carried, std::int32_t from, std::int32_t count, std::uint8_t channels) {
  for (std::int32_t i = 0; i < count; ++i) carried[(from + i) % kRingLength] = channels;
}

}  // namespace

// Without the control lock, so that it may look while a calibration holds it.
IndexState StateOf(std::int32_t index) {
  const DeviceSlot* slot = SlotAt(index);
  if (slot == nullptr) return {};
  const IndexLease lease = LeaseIndex(index);
  IndexState state;
  state.open = slot->isOpen.load();
  state.record = lease.record.get();
  state.reading = lease.stream != nullptr && lease.stream->Reading();
  state.readerThread = lease.stream != nullptr && lease.stream->HasReader();
  state.calibrating = lease.record != nullptr && lease.record->calibrating.load();
  return state;
}

bool AnyIndexOpen() { return orvex::AnyIndexOpen(); }

Settings SettingsOf(std::int32_t index) {
  return OnOpenSlot(index, Settings{}, [](DeviceSlot& slot) {
    const DeviceRecord& record = *slot.record;
    Settings settings;
    for (int channel = 0; channel < kChannels; ++channel) {
      settings.scales[channel] = {record.range[channel].load(), record.gain[channel].load(),
                                  record.offset[channel].load()};
    }
    settings.channelMask = record.channelMask.load();
    settings.calReference = record.calReference;
    settings.referenceClockHz = record.referenceClockHz;
    settings.sampleRate = record.sampleRate;
    settings.packetsPerTransfer = record.packetsPerTransfer;
    return settings;
  });
}

void SetChannelScale(std::int32_t index, int channel, const ChannelScale& scale) {
  OnOpenSlot(index, 0, [&](DeviceSlot& slot) {
    slot.record->range[channel].store(scale.range);
    slot.record->gain[channel].store(scale.gain);
    slot.record->offset[channel].store(scale.offset);
    return 0;
  });
}

// Without the control lock: a GetAi asleep in its wait holds none, but a calibration does.
RingState RingsOf(std::int32_t index) {
  const std::shared_ptr<DeviceRecord> record = LeaseRecord(index);
  return record != nullptr ? StateOfRings(record->rings) : RingState{};
}

std::optional<DecoderPosition> DecoderPositionOf(std::int32_t index) {
  return OnOpenSlot(index, std::optional<DecoderPosition>{}, [](DeviceSlot& slot) -> std::optional<DecoderPosition> {
    if (slot.stream == nullptr) return std::nullopt;
    return slot.stream->Position();
  });
}

std::optional<int> SlotInHandOf(std::int32_t index) {
  return OnOpenSlot(index, std::optional<int>{}, [](DeviceSlot& slot) -> std::optional<int> {
    if (slot.stream == nullptr) return std::nullopt;
    return slot.stream->SlotInHand();
  });
}

void ArrangeRings(std::int32_t index, std::int32_t readPos, std::int32_t unread,
                  const std::function<float(int channel, std::int32_t place)>& value, std::uint8_t carried) {
  OnOpenSlot(index, 0, [&](DeviceSlot& slot) {
    RingExchange& rings = slot.record->rings;
    rings.Arrange(readPos, unread);
    for (std::int32_t i = 0; value && i < unread; ++i) {
      const std::int32_t place = (readPos + i) % kRingLength;
      for (int channel = 0; channel < kChannels; ++channel) rings.Ring(channel)[place] = value(channel, place);
    }
    Mark(rings.CarriedChannels(), readPos, unread, carried);
    return 0;
  });
}

void MarkCarried(std::int32_t index, std::int32_t from, std::int32_t count, std::uint8_t carried) {
  OnOpenSlot(index, 0, [&](DeviceSlot& slot) {
    Mark(slot.record->rings.CarriedChannels(), from, count, carried);
    return 0;
  });
}

PlayedReader::PlayedReader(std::int32_t index) {
  OnOpenSlot(index, 0, [&](DeviceSlot& slot) {
    if (slot.stream == nullptr) PublishStream(slot, Stream::Make(slot.record, *slot.dataEp, ClocksForNewStreams()));
    record_ = slot.record;
    stream_ = slot.stream;
    record_->rings.StreamGoesOn();
    return 0;
  });
}

PlayedReader::~PlayedReader() {
  if (record_ != nullptr) record_->rings.StreamEnded();
}

void PlayedReader::Feed(const std::uint8_t* bytes, int byteCount) {
  if (stream_ != nullptr) stream_->PlayTransfer(bytes, byteCount);
}

DecoderHarness::DecoderHarness() : record_(DeviceRecord::Allocate()) {
  if (record_ == nullptr) {
    std::fputs("DecoderHarness: no memory for a device record\n", stderr);
    std::abort();
  }
  for (int channel = 0; channel < kChannels; ++channel) SetScale(channel, ChannelScale{});
}

DecoderHarness::~DecoderHarness() = default;

void DecoderHarness::SetChannelMask(std::int32_t mask) { record_->channelMask.store(mask); }

void DecoderHarness::SetScale(int channel, const ChannelScale& scale) {
  record_->range[channel].store(scale.range);
  record_->gain[channel].store(scale.gain);
  record_->offset[channel].store(scale.offset);
}

std::uint8_t* DecoderHarness::Buffer(int slot) { return record_->transferBuffers[slot]; }

void DecoderHarness::Decode(int slot, int byteCount) {
  DecodeTransfer(*record_, position_, Buffer(slot), byteCount, overwritten_, clipped_);
}

std::int64_t DecoderHarness::Clipped(int channel) const { return clipped_[static_cast<std::size_t>(channel)].load(); }

void DecoderHarness::ResetClipped() {
  for (auto& count : clipped_) count.store(0);
}

std::int64_t DecoderHarness::Overwritten() const { return overwritten_.load(); }

void DecoderHarness::SetOverwritten(std::int64_t sets) { overwritten_.store(sets); }

float* DecoderHarness::Ring(int channel) { return record_->rings.Ring(channel); }

const std::uint8_t* DecoderHarness::CarriedChannels() { return record_->rings.CarriedChannels(); }

RingState DecoderHarness::Rings() { return StateOfRings(record_->rings); }

void DecoderHarness::ArrangeRings(std::int32_t readPos, std::int32_t unread) { record_->rings.Arrange(readPos, unread); }

void FailThreadStarts(int count, int after) { orvex::FailThreadStarts(count, after); }

void UseStampClocks(std::shared_ptr<const StampClocks> clocks) { SetClocksForNewStreams(std::move(clocks)); }

void SetOutOfMemoryHandler(void (*handler)()) { orvex::SetOutOfMemoryHandler(handler); }

usb::UsbEndpoint* ControlEndpointOf(std::int32_t index) {
  return OnOpenSlot(index, static_cast<usb::UsbEndpoint*>(nullptr), [](DeviceSlot& slot) { return slot.controlEp; });
}

}  // namespace orvex::seam
