// The virtual device's firmware: commands, analog front end, sample generation and the FIFO.
// It knows nothing of the wire that carries it: the in-process virtual backend
// (usb/virtual_backend) and the emulated-USB test harness (tests/emulated) both serve it.
//
// Thread safety: every member function may be called from any thread; the model serialises
// itself with its own mutex. No function blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orvex::sim {

using Clock = std::chrono::steady_clock;

struct ControlSetup {
  std::uint8_t requestType = 0;  // bmRequestType
  std::uint8_t request = 0;      // bRequest
  std::uint16_t value = 0;       // wValue
  std::uint16_t index = 0;       // wIndex
  std::uint16_t length = 0;      // wLength
};

struct ChannelSignal {
  double dcVolts = 0.0;
  double sineVolts = 0.0;
  double sineHz = 0.0;
  double noiseVolts = 0.0;
};

struct FrontEnd {
  double gain = 1.0;
  double offsetVolts = 0.0;
};

// A signal on shared time, added to a channel's DC input: a function of the instant each set is
// sampled (CLOCK_REALTIME, ns since 1970), so that devices fed with the same one see the same
// signal at the same instant. Periods run from originNs on, one every 1 / hz seconds.
struct SharedSignal {
  enum class Shape {
    kNone,          // nothing added
    kSine,          // volts x sin(2 pi hz (t - origin))
    kPulses,        // a raised-cosine pulse of widthSeconds and height volts at the start of each period
    kSquarePulses,  // volts for widthSeconds at the start of each period, 0 for the rest
  };
  Shape shape = Shape::kNone;
  double volts = 0.0;
  double hz = 0.0;
  double widthSeconds = 0.0;
  std::int64_t originNs = 0;
};

class ClockGroup;

// Outcome of one bulk IN request offered to the device.
struct StreamRead {
  enum class Kind {
    NotReady,    // not enough data yet: keep the request queued
    Data,        // `bytes` bytes were written (the whole request length)
    ZeroLength,  // a zero-length packet ends the request (after a FIFO clear)
  };
  Kind kind = Kind::NotReady;
  int bytes = 0;
};

class FirmwareModel {
 public:
  FirmwareModel(std::uint16_t vendorId, std::uint16_t productId);

  std::uint16_t VendorId() const { return vendorId_; }
  std::uint16_t ProductId() const { return productId_; }

  // Control transfer on endpoint 0 (device to host). The reference request
  // 0xC0/0xB2/0x1800/0 answers up to 12 bytes: the three references as little-endian floats.
  // Returns the bytes written to `dst`, or -1 for a stall (every other request).
  int ControlIn(const ControlSetup& setup, std::uint8_t* dst, int capacity);

  // One bulk OUT packet on endpoint 0x02: logged, then executed; a packet of the wrong length
  // for its opcode, or an unknown opcode, is logged and ignored.
  void ReceiveCommand(const std::uint8_t* packet, int length, Clock::time_point now = Clock::now());

  // Offers a bulk IN request of `length` bytes on endpoint 0x86 at time `now`. Paced, it is filled
  // once `length` bytes of records are in the FIFO; unpaced, at once while sampling. After a FIFO
  // clear the next request gets a zero-length packet.
  //
  // A wire that serves requests lazily (only when someone looks) passes in `queuedBytes` the
  // lengths of the further IN requests the host has queued behind this one: records that would
  // have flowed into them as they came are kept for them rather than dropped as FIFO overflow.
  // The FIFO itself holds max(16 KB, 4 ms of records at the current rate and channel mask).
  StreamRead ReadStream(std::uint8_t* dst, int length, Clock::time_point now = Clock::now(),
                        std::int64_t queuedBytes = 0);

  // The earliest time at which a request of `length` bytes can be answered (`now` when it can
  // now), or Clock::time_point::max() when nothing will come until a command changes that.
  Clock::time_point WhenReadable(int length, Clock::time_point now = Clock::now());

  // Moves the sets due by `now` into the FIFO, dropping whole sets that do not fit, as the
  // device would have done meanwhile. `queuedBytes`: the lengths of the IN requests the host has
  // queued, which take sets as they come (as in ReadStream). ReadStream and every command do this
  // themselves; a wire does it before the host's queue changes, and an observer from outside the
  // wire (the dropped-set count) before it looks.
  void Update(Clock::time_point now = Clock::now(), std::int64_t queuedBytes = 0);

  // Knobs of the simulation exports.
  void SetSignal(int channel, const ChannelSignal& signal);
  void SetSharedSignal(int channel, const SharedSignal& signal);
  void SetFrontEnd(int channel, const FrontEnd& frontEnd);
  void SetCalReference(float v10, float v1, float v01);
  void SetPacing(bool realTime);
  void SetCounting(bool on);
  // The sample clock runs `ppm` parts per million off its nominal rate from `now` on, keeping its
  // phase (the sets due so far came at the old rate). In a clock group it is the group's error,
  // which every member is to be told at the same `now`.
  void SetClockError(double ppm, Clock::time_point now = Clock::now());
  // The frequency at the external clock input (50 MHz at power-on; 0: nothing connected, so the
  // external clock gives no samples). While the external clock is selected the sample rate
  // follows it from `now` on.
  void SetExternalClock(double hz, Clock::time_point now = Clock::now());
  // The clock group the device's sample clock belongs to (null: its own) and its start offset on
  // the group's time line (ClockGroup), from the next start of sampling on.
  void SetClockGroup(std::shared_ptr<ClockGroup> group, std::int64_t startOffsetNs);
  // The cable is out: the device no longer counts among its group's sampling members.
  void Unplugged();

  // Holds the model's lock across a fork, so that the child's copy is whole and its lock free.
  void LockForFork() const { mutex_.lock(); }
  void UnlockAfterFork() const { mutex_.unlock(); }

  // Observations for tests.
  std::vector<std::uint8_t> CommandLog() const;  // each packet: length byte, then its bytes
  std::int64_t DroppedSets() const;
  double SampleRate() const;                      // synthesized rate (samples/s per channel)
  double TrueSampleRate() const;                  // the rate it samples at: SampleRate x (1 + error)
  // CLOCK_REALTIME, in ns since 1970, when set 0 of the last start of sampling was sampled (the
  // trigger, or for a clock group's member the first instant of its time line after it): set n
  // was sampled n / TrueSampleRate() later. 0 before the first start.
  std::int64_t TriggerRealtimeNs() const;
  bool Sampling() const;
  bool Paced() const;                             // records at the sample clock (SetPacing)

 private:
  // The private part is the model's own; change it freely.
  struct State;
  mutable std::mutex mutex_;  // lock 6 of the library's lock table (lib/device_table.h)
  std::uint16_t vendorId_;
  std::uint16_t productId_;
  std::shared_ptr<State> state_;
};

}  // namespace orvex::sim
