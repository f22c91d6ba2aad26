/*
 * Lets a test steer what the system and a real device would otherwise decide: whether a reader
 * thread starts, which clocks stamp the sets, which bytes arrive and what the rings hold. A test
 * environment goes in force during static initialization, and its atomics carry planned faults to
 * whichever thread meets them. Settings and rings of an open index are reached under its control
 * lock, while the state and sleeper queries hold only a lease on the device. PlayedReader runs the
 * stream's own reader thread on an endpoint fed by hand; the decoder harness calls DecodeTransfer
 * directly on rings of its own.
 */
#include "testing/seam.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "commands.h"
#include "decoder.h"
#include "device_table.h"
#include "environment.h"
#include "immortal.h"
#include "ring_exchange.h"
#include "streaming.h"

namespace orvex::seam {
namespace {

// --- The seam's environment ------------------------------------------------------------------

// The system's environment, but for the faults a test plans. In force from the program's start,
// so that every device opened gets it.
class TestEnvironment final : public Environment {
 public:
  bool StartThread(std::thread& thread, std::function<void()> body) const noexcept override {
    // The refusal is settled first, so a refused start leaves a planned delay in place for the
    // next start that is let through.
    if (StartRefused()) return false;
    // Taking the delay with an exchange makes it one-shot: even if two starts race, only one of
    // them sleeps. The sleep is on the calling thread, so Stream::Start itself is held up, not the
    // new thread's body.
    if (const int delayMs = startDelayMs.exchange(0); delayMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    return Environment::StartThread(thread, std::move(body));
  }

  void ReportOutOfMemory() const noexcept override {
    // Loaded once, so a handler changed by another thread between the test and the call cannot
    // turn the call into one through null.
    if (void (*handler)() = outOfMemoryHandler.load()) {
      handler();
    } else {
      Environment::ReportOutOfMemory();
    }
  }

  // Without owning them: the seam keeps every clock it was given (KeptClocks).
  std::shared_ptr<const StampClocks> Clocks() const override {
    const StampClocks* clocks = chosenClocks.load();
    if (clocks == nullptr) return Environment::Clocks();
    // The aliasing constructor with an empty owner gives a non-null pointer that counts no
    // references. A run may hold it to its end only because TheKeptClocks keeps the object alive.
    return std::shared_ptr<const StampClocks>(std::shared_ptr<const StampClocks>(), clocks);
  }

  // The refusal plan in one word, so that taking a start from it needs no lock: the low half
  // counts the starts still to let through first, the high half the starts to refuse then.
  mutable std::atomic<std::uint64_t> refusalPlan{0};
  mutable std::atomic<int> startDelayMs{0};
  std::atomic<void (*)()> outOfMemoryHandler{nullptr};
  std::atomic<const StampClocks*> chosenClocks{nullptr};

 private:
  static constexpr std::uint64_t PlanOf(std::uint32_t toRefuse, std::uint32_t toAllow) {
    return std::uint64_t{toRefuse} << 32 | toAllow;
  }

  // Takes one start from the plan and tells whether it is refused. With 1 to refuse and 2 to
  // allow, successive calls go (1,2) to (1,1), (1,0), then (0,0), and return false, false, true;
  // after that the plan is spent and every start passes. A failed exchange reloads `plan`, so the
  // decision is made again on the current value and no start is counted twice.
  bool StartRefused() const {
    std::uint64_t plan = refusalPlan.load(std::memory_order_relaxed);
    for (;;) {
      const auto toRefuse = static_cast<std::uint32_t>(plan >> 32);
      const auto toAllow = static_cast<std::uint32_t>(plan);
      if (toRefuse == 0) return false;
      const std::uint64_t next = toAllow > 0 ? PlanOf(toRefuse, toAllow - 1) : PlanOf(toRefuse - 1, 0);
      if (refusalPlan.compare_exchange_weak(plan, next, std::memory_order_relaxed)) return toAllow == 0;
    }
  }
};

// A function-local static is built on first use, so the initializer below can call this during
// static initialization without depending on the order of other globals.
TestEnvironment& TheTestEnvironment() {
  static Immortal<TestEnvironment> environment;
  return environment.value;
}

// The comma expression exists for its side effect: initializing this constant installs the
// environment. Nothing reads the value, hence the attribute.
[[maybe_unused]] const bool testEnvironmentInForce = (SetEnvironmentForNewDevices(&TheTestEnvironment()), true);

// Clocks handed to UseStampClocks are only ever added here, under the mutex, since a stream may
// still be using an earlier choice after a new one is made.
struct KeptClocks {
  std::mutex mutex;
  std::vector<std::shared_ptr<const StampClocks>> clocks;
};

KeptClocks& TheKeptClocks() {
  static Immortal<KeptClocks> kept;
  return kept.value;
}

// --- Reaching an index ---------------------------------------------------------------------------

// Runs `look` on the open device of `index` with its control lock held; `otherwise` when the
// index is not open.
template <typename Result, typename Look>
Result OnOpenDevice(std::int32_t index, Result otherwise, Look&& look) {
  // The control object lives until the function returns, so the lock covers the whole of `look`. A
  // pointer that `look` returns is used after the lock has gone.
  const IndexControl control(index);
  Device* device = control.DeviceIfOpen();
  if (device == nullptr) return otherwise;
  return look(*device);
}

// A take's gate for arranging rings: takes what is there, never waits.
class ArrangingGate final : public TakeGate {
 public:
  Terms Now() const override { return {false, true, false}; }
};

// Rings that hold `unread` sets from place `readPos` on, reached through the exchange's own
// operations: emptied, `readPos` sets published and taken (copying nothing), `unread` published.
void Arrange(RingExchange& rings, std::int32_t readPos, std::int32_t unread) {
  const ArrangingGate gate;
  rings.Reset();
  // A throwaway count: overwrites that the arranging itself might cause do not reach the stream's
  // or the harness's own counter.
  std::atomic<std::int64_t> overwritten{0};
  // Publishing and taking `readPos` sets moves both ends of the emptied rings forward together.
  // With readPos 5 and unread 3, places 0 to 4 are passed over and the unread sets lie in places 5
  // to 7.
  if (readPos > 0) {
    rings.ReservePlaces(readPos, overwritten);
    rings.PublishSets(readPos);
    rings.TakeSets(static_cast<std::uint32_t>(readPos), 0, nullptr, 0, gate);
  }
  if (unread > 0) {
    rings.ReservePlaces(unread, overwritten);
    rings.PublishSets(unread);
  }
}

void Mark(std::uint8_t* carried, std::int32_t from, std::int32_t count, std::uint8_t channels) {
  // The place wraps at the rings' end: from kRingLength - 1, a count of 2 marks the last place and
  // then place 0.
  for (std::int32_t i = 0; i < count; ++i) carried[(from + i) % kRingLength] = channels;
}

}  // namespace

// Without the control lock, so that it may look while a calibration holds it.
IndexState StateOf(std::int32_t index) {
  const DeviceSlot* slot = SlotAt(index);
  if (slot == nullptr) return {};
  // The lease keeps the device alive while its flags are read, even if the index is closed
  // meanwhile. The fields are read one after another, so they need not describe a single instant,
  // and the raw pointer in the result does not keep the device alive.
  const std::shared_ptr<Device> device = LeaseDevice(index);
  IndexState state;
  state.open = slot->isOpen.load();
  state.device = device.get();
  state.reading = device != nullptr && device->stream.Reading();
  state.readerThread = device != nullptr && device->stream.HasReader();
  state.calibrating = device != nullptr && device->life.Calibrating();
  return state;
}

// The qualification is needed: an unqualified call would find this function and recurse.
bool AnyIndexOpen() { return orvex::AnyIndexOpen(); }

Settings SettingsOf(std::int32_t index) {
  // An index that is not open yields default-constructed settings, not an error.
  return OnOpenDevice(index, Settings{}, [](Device& device) {
    Settings settings;
    for (int channel = 0; channel < kChannels; ++channel) settings.scales[channel] = device.channels.Scale(channel);
    settings.channelMask = device.channels.Mask();
    settings.calReference = device.calReference;
    settings.referenceClockHz = device.referenceClockHz;
    settings.sampleRate = device.sampleRate;
    settings.packetsPerTransfer = device.packetsPerTransfer;
    return settings;
  });
}

void SetChannelScale(std::int32_t index, int channel, const ChannelScale& scale) {
  // The 0 is a placeholder, since OnOpenDevice needs a result type; an index that is not open is
  // left alone silently.
  OnOpenDevice(index, 0, [&](Device& device) {
    device.channels.SetScale(channel, scale);
    return 0;
  });
}

bool SendCommandPacket(std::int32_t index, const std::uint8_t* packet, int length) {
  return OnOpenDevice(index, false, [&](Device& device) { return SendPacket(device, packet, length); });
}

// Without the control lock: a GetAi asleep in its wait holds none, but a calibration does.
int SleepingGetAiCalls(std::int32_t index) {
  const std::shared_ptr<Device> device = LeaseDevice(index);
  return device != nullptr ? device->stream.Rings().SleepingTakes() : 0;
}

// `value` is asked by place in the ring, not by position among the unread sets: with readPos
// kRingLength - 1 and two unread, it is called for the last place and then for place 0. An empty
// `value` leaves the samples as they are, but the places are still marked as carrying `carried`.
// The stream's decoder position is not moved.
void ArrangeRings(std::int32_t index, std::int32_t readPos, std::int32_t unread,
                  const std::function<float(int channel, std::int32_t place)>& value, std::uint8_t carried) {
  OnOpenDevice(index, 0, [&](Device& device) {
    RingExchange& rings = device.stream.Rings();
    Arrange(rings, readPos, unread);
    for (std::int32_t i = 0; value && i < unread; ++i) {
      const std::int32_t place = (readPos + i) % kRingLength;
      for (int channel = 0; channel < kChannels; ++channel) rings.Ring(channel)[place] = value(channel, place);
    }
    Mark(rings.CarriedChannels(), readPos, unread, carried);
    return 0;
  });
}

void MarkCarried(std::int32_t index, std::int32_t from, std::int32_t count, std::uint8_t carried) {
  // Changes the marks alone; which sets are unread stays as it was.
  OnOpenDevice(index, 0, [&](Device& device) {
    Mark(device.stream.Rings().CarriedChannels(), from, count, carried);
    return 0;
  });
}

// --- The played reader --------------------------------------------------------------------------

namespace {

// A data endpoint whose requests end, in the order they were queued, only with the bytes a test
// hands in (or when it is aborted).
class PlayedEndpoint final : public usb::UsbEndpoint {
 public:
  PlayedEndpoint() : UsbEndpoint(kDataEndpoint, kBulkPacketBytes) {}

  // A request goes from idle to queued in BeginTransfer, to ended in Deliver or Abort, and back to
  // idle in FinishTransfer. Its fields are guarded by the endpoint's mutex_, because the reader
  // and the feeding thread both touch them.
  struct Request final : usb::TransferRecord {
    enum class State { kIdle, kQueued, kEnded };
    State state = State::kIdle;
    std::uint8_t* buffer = nullptr;
    int length = 0;
    int received = 0;
    bool succeeded = false;
  };

  // The one-shot transfer always fails with no bytes; the stream's reader works through queued
  // requests alone.
  bool Transfer(std::uint8_t*, int& length) override {
    length = 0;
    return false;
  }
  // The static_casts in the methods below rely on this: a record passed to them must have been
  // made here.
  std::unique_ptr<usb::TransferRecord> NewTransferRecord() override { return std::make_unique<Request>(); }

  usb::TransferContext BeginTransfer(std::uint8_t* buffer, int length, usb::TransferRecord& record) override {
    auto& request = static_cast<Request&>(record);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Stream::Queue reads the endpoint's two status codes right after this call and counts the
      // request as outstanding only if both are 0.
      ClearStatus();
      request.state = Request::State::kQueued;
      request.buffer = buffer;
      request.length = length;
      request.received = 0;
      request.succeeded = false;
      queue_.push_back(&request);
      // Deliver watches this count to learn that the reader has come round to queue again.
      ++begun_;
      lastError_ = usb::kLastErrorPending;
    }
    changed_.notify_all();
    return &request;
  }

  bool WaitTransfer(usb::TransferRecord& record, int ms) override {
    auto& request = static_cast<Request&>(record);
    std::unique_lock<std::mutex> lock(mutex_);
    // False means the time ran out with the request still queued. A request that has ended, or is
    // idle, returns true at once; a negative time counts as 0.
    return changed_.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)),
                             [&] { return request.state != Request::State::kQueued; });
  }

  bool FinishTransfer(std::uint8_t*, int& length, usb::TransferRecord& record, usb::TransferContext context) override {
    auto& request = static_cast<Request&>(record);
    bool succeeded = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Finishing a request that is still queued cancels it. It must leave queue_ here, or a later
      // Deliver would fill a buffer the reader believes is free. It then reports failure with
      // length 0.
      if (request.state == Request::State::kQueued) {
        std::erase(queue_, &request);
        request.state = Request::State::kEnded;
        request.succeeded = false;
      }
      // BeginTransfer returned the request's own address as its context, so a wrong or null
      // context, or a second finish of an idle request, collects nothing: length 0 and false.
      const bool collected = context == &request && request.state == Request::State::kEnded;
      length = collected ? request.received : 0;
      succeeded = collected && request.succeeded;
      request.state = Request::State::kIdle;
      ++finished_;
      lastError_ = usb::kLastErrorNone;
    }
    changed_.notify_all();
    return succeeded;
  }

  void SetTransferSize(int) override {}

  void Abort() override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Only requests still queued are failed. One that Deliver has already ended is no longer in
      // the queue and keeps its bytes and its success.
      for (Request* request : queue_) {
        request->state = Request::State::kEnded;
        request->succeeded = false;
      }
      queue_.clear();
    }
    changed_.notify_all();
  }

  // Ends the oldest queued request with `bytes`, and returns once the reader has queued a
  // request after it (which it does once it has decoded them) or has stopped reading.
  void Deliver(const std::uint8_t* bytes, int byteCount, const Stream& stream) {
    // Applies to each of the two waits separately, so a call may take up to about 20 seconds
    // before it gives up.
    constexpr auto kLimit = std::chrono::seconds(10);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kLimit, [&] { return !queue_.empty(); })) return;
    // The reader queues and collects in slot order, so the front request is the one it is waiting
    // for. After priming that is slot 0, which then goes to the back once it has been decoded and
    // queued again.
    Request& request = *queue_.front();
    queue_.pop_front();
    // Bytes beyond the request's length are dropped, and a negative count becomes 0. Fewer bytes
    // than requested make a short transfer: the reader still decodes its records but also counts
    // it in FailedTransfers, unless it answers a clear.
    const int length = std::clamp(byteCount, 0, std::min(request.length, kSlotBufferBytes));
    std::copy_n(bytes, length, request.buffer);
    request.received = length;
    request.succeeded = true;
    request.state = Request::State::kEnded;
    // Read under the same lock that ends the request, so the reader cannot queue its next one
    // before the count is noted. CollectAndRequeue decodes before it queues, so a changed count
    // means the sets are already published.
    const std::uint64_t begunBefore = begun_;
    changed_.notify_all();
    const auto until = std::chrono::steady_clock::now() + kLimit;
    // The stream's reading flag changes without a signal on changed_, so the loop wakes every
    // millisecond to look at it.
    while (begun_ == begunBefore && std::chrono::steady_clock::now() < until) {
      if (request.state == Request::State::kIdle && !stream.Reading()) return;  // collected on the way out
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Request*> queue_;
  std::uint64_t begun_ = 0;
  std::uint64_t finished_ = 0;
};

}  // namespace

class PlayedReader::Run {
 public:
  // Expects an index with no reader running, as it does not end one first the way StartReader
  // does. Start returns after the slots are primed, so Feed finds requests queued. If the index is
  // not open, device_ stays null and both Feed and the destructor do nothing.
  explicit Run(std::int32_t index) : index_(index) {
    const IndexControl control(index);
    Device* device = control.DeviceIfOpen();
    if (device == nullptr) return;
    // Shared ownership keeps the device, and the stream inside it, valid for Feed and the
    // destructor even after the index is closed.
    device_ = control.Slot()->device;
    StreamRun run;
    run.dataEp = &endpoint_;
    run.channels = &device->channels;
    run.life = &device->life;
    run.sampleRate = device->sampleRate;
    // The largest request a slot can hold, so that one Feed of up to kSlotBufferBytes arrives as
    // one transfer.
    run.transferSize = kSlotBufferBytes;
    run.realTime = false;
    device->stream.Start(run);
  }

  ~Run() {
    if (device_ == nullptr) return;
    const IndexControl control(index_);
    // A StopRead or CloseDevice may have ended the reader already.
    if (control.DeviceIfOpen() == device_.get() && device_->stream.Reading()) {
      // Told first, as in StopReader, so that a waiting GetAi answers before the reader is joined.
      device_->life.StreamEnded();
      // No grace is needed: End aborts the played endpoint, which fails every queued request and
      // wakes the reader.
      device_->stream.End(std::chrono::milliseconds(0));
    }
    // Joins a reader that stopped by itself, and does nothing after End. The join has to come
    // before endpoint_ is destroyed, because the reader's shutdown still calls into it.
    device_->stream.ReapEnded();
  }

  void Feed(const std::uint8_t* bytes, int byteCount) {
    if (device_ != nullptr) endpoint_.Deliver(bytes, byteCount, device_->stream);
  }

 private:
  std::int32_t index_;
  std::shared_ptr<Device> device_;
  PlayedEndpoint endpoint_;
};

PlayedReader::PlayedReader(std::int32_t index) : run_(std::make_unique<Run>(index)) {}

// Defined here, where Run is complete, as the unique_ptr needs to delete it.
PlayedReader::~PlayedReader() = default;

void PlayedReader::Feed(const std::uint8_t* bytes, int byteCount) { run_->Feed(bytes, byteCount); }

// --- The decoder harness ------------------------------------------------------------------------

struct DecoderHarness::Parts {
  // The rings and the slot buffers, zero-filled as the stream's are.
  static void* operator new(std::size_t size) {
    void* block = std::calloc(1, size);
    if (block == nullptr) {
      std::fputs("DecoderHarness: no memory for its rings\n", stderr);
      std::abort();
    }
    return block;
  }
  // Pairs with the calloc above; the class's own operator is what deleting the Parts calls.
  static void operator delete(void* block) { std::free(block); }

  Parts() noexcept {}  // leaves the rings and buffers as calloc gave them

  TransferSettings settings;
  std::atomic<std::int64_t> overwritten{0};
  ClippedCounts clipped{};
  // Where ArrangeRings put the read position, and the overwrite count then: no take moves it
  // but the decoder's overwrites.
  std::int32_t arrangedPlace = 0;
  std::int64_t overwrittenThen = 0;
  RingExchange rings{nullptr};
  std::uint8_t buffers[kTransferSlots][kSlotBufferBytes];
};

DecoderHarness::DecoderHarness() : parts_(new Parts) {
  parts_->rings.AdviseHugePages();  // as a device's rings are
  for (int channel = 0; channel < kChannels; ++channel) SetScale(channel, ChannelScale{});
}

DecoderHarness::~DecoderHarness() = default;

// Only the low eight bits select channels: 0x1FF gives the same mask as 0xFF.
void DecoderHarness::SetChannelMask(std::int32_t mask) { parts_->settings.mask = static_cast<std::uint8_t>(mask & 0xFF); }

void DecoderHarness::SetScale(int channel, const ChannelScale& scale) {
  parts_->settings.scales[static_cast<std::size_t>(channel)] = scale;
}

std::uint8_t* DecoderHarness::Buffer(int slot) { return parts_->buffers[slot]; }

void DecoderHarness::Decode(int slot, int byteCount) {
  // The write position and channel phase are copied in and back out, so a set split across two
  // calls is completed by the second, as across two transfers of a stream.
  DecoderPosition position{position_.writePos, position_.nextChannelBit};
  const std::int64_t completed = DecodeTransfer(parts_->buffers[slot], byteCount, parts_->settings, position,
                                                parts_->rings, parts_->overwritten, parts_->clipped);
  position_ = {position.writePos, position.nextChannelBit};
  parts_->rings.PublishSets(completed);
}

std::int64_t DecoderHarness::Clipped(int channel) const {
  return parts_->clipped[static_cast<std::size_t>(channel)].load();
}

void DecoderHarness::ResetClipped() {
  for (auto& count : parts_->clipped) count.store(0);
}

std::int64_t DecoderHarness::Overwritten() const { return parts_->overwritten.load(); }

void DecoderHarness::SetOverwritten(std::int64_t sets) {
  // Shifts the baseline by the same amount as the count, so the read place worked out in Rings
  // does not jump. With a count of 7 and a baseline of 5, setting 100 makes the baseline 98 and
  // the difference stays 2. The old count must be read before it is replaced.
  parts_->overwrittenThen += sets - parts_->overwritten.load();
  parts_->overwritten.store(sets);
}

float* DecoderHarness::Ring(int channel) { return parts_->rings.Ring(channel); }

const std::uint8_t* DecoderHarness::CarriedChannels() { return parts_->rings.CarriedChannels(); }

DecoderHarness::Fill DecoderHarness::Rings() {
  // Asks for zero sets, so nothing is consumed; the call serves to learn how many places are free.
  const RingExchange::Take taken = parts_->rings.TakeSets(0, 0, nullptr, 0, ArrangingGate());
  // Each overwritten set pushes the read place on by one. Arranged at kRingLength - 2 with 5 sets
  // overwritten since, the place comes out as 3.
  const std::int64_t along = (parts_->overwritten.load() - parts_->overwrittenThen) % kRingLength;
  return {taken.freePlaces, kRingLength - taken.freePlaces,
          static_cast<std::int32_t>((parts_->arrangedPlace + along) % kRingLength)};
}

void DecoderHarness::ArrangeRings(std::int32_t readPos, std::int32_t unread) {
  Arrange(parts_->rings, readPos, unread);
  parts_->arrangedPlace = readPos;
  // Arrange counts into its own local, so the harness's count is unchanged here; taking it as the
  // new baseline makes the distance moved start at 0. The decoder position is not moved.
  parts_->overwrittenThen = parts_->overwritten.load();
}

// --- Faults on demand ---------------------------------------------------------------------------

void FailThreadStarts(int count, int after) {
  // FailThreadStarts(2, 1) lets one start through and refuses the next two. Each call replaces
  // what was left of an earlier plan, and a count of 0 or less ends refusals.
  const auto toRefuse = static_cast<std::uint32_t>(count > 0 ? count : 0);
  const auto toAllow = static_cast<std::uint32_t>(after > 0 ? after : 0);
  TheTestEnvironment().refusalPlan.store(std::uint64_t{toRefuse} << 32 | toAllow, std::memory_order_relaxed);
}

// A value of 0 or less cancels a delay not yet taken.
void DelayNextThreadStart(int milliseconds) { TheTestEnvironment().startDelayMs.store(milliseconds); }

void UseStampClocks(std::shared_ptr<const StampClocks> clocks) {
  KeptClocks& kept = TheKeptClocks();
  std::lock_guard<std::mutex> guard(kept.mutex);
  // Null goes back to the system's clocks. The choice is read when a run begins, so a stream
  // already running keeps the clocks it started with.
  TheTestEnvironment().chosenClocks.store(clocks.get());
  if (clocks != nullptr) kept.clocks.push_back(std::move(clocks));
}

void SetOutOfMemoryHandler(void (*handler)()) { TheTestEnvironment().outOfMemoryHandler.store(handler); }

usb::UsbEndpoint* ControlEndpointOf(std::int32_t index) {
  // The caller gets a pointer it does not own, or null when the index is not open; it is returned
  // after the control lock is released.
  return OnOpenDevice(index, static_cast<usb::UsbEndpoint*>(nullptr), [](Device& device) { return device.controlEp; });
}

}  // namespace orvex::seam
