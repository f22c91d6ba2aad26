// The virtual device's firmware. Sample sets are made on demand: a paced device computes from the
// clock how many sets are due since sampling started and moves them into the FIFO (dropping what
// does not fit) whenever it is looked at; an unpaced device writes them straight into the request.
#include "sim/firmware_model.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "sim/byte_fifo.h"
#include "sim/clock_group.h"
#include "sim/record_generator.h"

namespace orvex::sim {
namespace {

constexpr std::int64_t kMinFifoBytes = 16 * 1024;
constexpr double kFifoSeconds = 0.004;
constexpr double kSynthesizerReferenceHz = 50e6;  // the internal clock, and the external input at power-on
constexpr double kPowerOnRate = 100000.0;
constexpr std::uint8_t kStartSampling = 0x11;
// 0.3 % below full scale: every channel reads its range's reference inside the converter's span
// (at worst 99.9 % of full scale with the default front-end errors), so a default device
// calibrates every channel on every range.
constexpr std::array<float, 3> kDefaultReferences{9.9700f, 0.99700f, 0.099700f};
constexpr int kReferenceReplyBytes = 12;
// Paced waits further out than this are treated as never (the clock is all but stopped).
constexpr double kLongestWaitSeconds = 1e9;

std::int64_t SteadyNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// CLOCK_REALTIME minus the steady clock, in ns. The two differ by a constant until the system's
// clock is set (a step): every device maps its instants with the same constant, so the truths of
// two devices differ exactly as their steady instants do; a step of more than 100 us is taken up.
std::int64_t RealtimeMinusSteadyNs() {
  static std::atomic<std::int64_t> known{0};
  static std::atomic<bool> measured{false};
  // The reading with the shortest steady span around the real-time one.
  std::int64_t best = 0, bestSpan = std::numeric_limits<std::int64_t>::max();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::int64_t before = SteadyNs(Clock::now());
    const std::int64_t realtime =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t after = SteadyNs(Clock::now());
    if (after - before < bestSpan) {
      bestSpan = after - before;
      best = realtime - (before + (after - before) / 2);
    }
  }
  constexpr std::int64_t kStepNs = 100'000;
  if (!measured.load() || std::llabs(best - known.load()) > kStepNs) {
    known.store(best);
    measured.store(true);
  }
  return known.load();
}

// The packet length each opcode takes; 0 for opcodes the firmware does not know.
int PacketLength(std::uint8_t opcode) {
  switch (opcode) {
    case 1:
    case 2: return 3;
    case 3: case 4: case 5: case 6: case 7: case 8: case 10: return 2;
    case 9: return 9;
    default: return 0;
  }
}

std::uint64_t NextNoiseSeed() {
  static std::atomic<std::uint64_t> modelsMade{0};
  return 0x5EEDF00DCAFEull + 0x9E3779B97F4A7C15ull * modelsMade.fetch_add(1);
}

}  // namespace

struct FirmwareModel::State {
  explicit State(std::uint64_t seed) : generator(seed) {}

  std::array<float, 3> references = kDefaultReferences;
  RecordGenerator generator;
  std::uint8_t clockSource = 1;
  std::uint8_t pfi = 0;
  std::uint8_t calSource = 0;
  // The synthesizer's setting of the last valid opcode 9 (none: the power-on rate from the
  // internal clock), and the frequency at the external clock input.
  struct Synthesizer {
    double multiplier, refDivider, dividerSum, postDivider, factor;
  };
  std::optional<Synthesizer> synthesizer;
  double externalClockHz = kSynthesizerReferenceHz;
  double sampleRate = kPowerOnRate;
  // The reference's error: the sample clock runs at sampleRate x (1 + clockErrorPpm / 1e6). It is
  // the device's own crystal's (ownErrorPpm), or its clock group's.
  double clockErrorPpm = 0.0;
  double ownErrorPpm = 0.0;
  // The clock group and the device's start offset on its line, from the next start on; the
  // group it counts itself in while it samples.
  std::shared_ptr<ClockGroup> group;
  std::int64_t groupOffsetNs = 0;
  std::shared_ptr<ClockGroup> samplingIn;
  // CLOCK_REALTIME when set 0 of the last start was sampled, in ns since 1970; 0 before the
  // first. Instants on the steady clock map to CLOCK_REALTIME as the two clocks stood then.
  std::int64_t triggerRealtimeNs = 0;
  std::int64_t realtimeMinusSteadyNs = 0;
  bool sampling = false;
  bool paced = true;
  bool zeroLengthPending = false;
  // Paced clock: set number n is complete at anchorTime + (n + 1 - anchorSet) / ClockRate().
  Clock::time_point anchorTime{};
  std::int64_t anchorSet = 0;
  // The next set number to make (or drop); sets are numbered from 0 at each start of sampling.
  std::int64_t nextSet = 0;
  std::int64_t droppedSets = 0;
  ByteFifo fifo;
  std::vector<std::uint8_t> commandLog;

  double ClockRate() const { return sampleRate * (1.0 + clockErrorPpm * 1e-6); }

  double ReferenceHz() const { return clockSource == 0 ? externalClockHz : kSynthesizerReferenceHz; }
  // What the synthesizer makes of the reference.
  double SynthesizedRate() const {
    if (!synthesizer) return kPowerOnRate * (ReferenceHz() / kSynthesizerReferenceHz);
    const Synthesizer& s = *synthesizer;
    return s.multiplier * ReferenceHz() / s.refDivider / s.dividerSum / s.postDivider / s.factor;
  }
  // After a change of the reference or the setting: the new rate from `now` on.
  void UpdateRate(Clock::time_point now) {
    const double rate = SynthesizedRate();
    if (rate == sampleRate) return;
    sampleRate = rate;
    Reanchor(now);
  }

  // When the sets are sampled, for the signals on shared time.
  SetInstants Instants() const {
    return {SteadyNs(anchorTime) + realtimeMinusSteadyNs, anchorSet, ClockRate()};
  }

  std::int64_t SetsDue(Clock::time_point now) const {
    if (!sampling || !paced || sampleRate <= 0.0 || now <= anchorTime) return std::max(anchorSet, nextSet);
    const double elapsed = std::chrono::duration<double>(now - anchorTime).count();
    return anchorSet + static_cast<std::int64_t>(std::floor(elapsed * ClockRate()));
  }

  std::int64_t FifoCapacity() const {
    const double clockBytes = std::ceil(kFifoSeconds * sampleRate * generator.SetBytes());
    return std::max<std::int64_t>(kMinFifoBytes, static_cast<std::int64_t>(clockBytes));
  }

  // Moves the sets due by `now` into the FIFO. `hostRoom` is what the host's waiting requests
  // take on top of the FIFO; whole sets beyond that are dropped and counted.
  void Advance(Clock::time_point now, std::int64_t hostRoom) {
    if (!sampling || !paced) return;
    const std::int64_t pending = SetsDue(now) - nextSet;
    if (pending <= 0) return;
    const int setBytes = generator.SetBytes();
    if (setBytes == 0) {
      nextSet += pending;
      return;
    }
    const std::int64_t room = FifoCapacity() + hostRoom - static_cast<std::int64_t>(fifo.Size());
    const std::int64_t kept = std::min(pending, std::max<std::int64_t>(room, 0) / setBytes);
    fifo.Reserve(static_cast<std::size_t>(kept * setBytes));
    std::array<std::uint8_t, 256 * kMaxSetBytes> staging;
    const std::int64_t setsPerChunk = static_cast<std::int64_t>(staging.size()) / setBytes;
    for (std::int64_t made = 0; made < kept;) {
      const std::int64_t chunk = std::min(setsPerChunk, kept - made);
      generator.WriteSets(staging.data(), nextSet + made, chunk, sampleRate, Instants());
      fifo.Push(staging.data(), static_cast<std::size_t>(chunk * setBytes));
      made += chunk;
    }
    droppedSets += pending - kept;
    nextSet += pending;
  }

  // Restarts the paced clock at `now` from the next set (after a rate or pacing change).
  void Reanchor(Clock::time_point now) {
    anchorTime = now;
    anchorSet = nextSet;
  }

  // After the sets due by now were made: the clock goes on at ClockRate() from the instant the
  // next set is sampled at `oldRate`, so that its phase stays.
  void ReanchorInPhase(double oldRate) {
    if (oldRate > 0.0 && nextSet > anchorSet) {
      anchorTime += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(nextSet - anchorSet) / oldRate));
      anchorSet = nextSet;
    }
  }

  // An unpaced request: what the FIFO holds, then fresh sets; the tail of a set that does not
  // fit stays in the FIFO for the next request.
  void FillUnpaced(std::uint8_t* dst, int length) {
    const int setBytes = generator.SetBytes();
    const auto fromFifo = static_cast<int>(fifo.Size());
    fifo.Pop(dst, static_cast<std::size_t>(fromFifo));
    dst += fromFifo;
    int remaining = length - fromFifo;
    const std::int64_t whole = remaining / setBytes;
    generator.WriteSets(dst, nextSet, whole, sampleRate, Instants());
    nextSet += whole;
    dst += whole * setBytes;
    remaining -= static_cast<int>(whole * setBytes);
    if (remaining > 0) {
      std::array<std::uint8_t, kMaxSetBytes> set;
      generator.WriteSets(set.data(), nextSet++, 1, sampleRate, Instants());
      std::memcpy(dst, set.data(), static_cast<std::size_t>(remaining));
      fifo.Push(set.data() + remaining, static_cast<std::size_t>(setBytes - remaining));
    }
  }

  double CalSourceVolts() const {
    switch (calSource) {
      case 0: return references[0];
      case 5: return references[1];
      case 4: return references[2];
      default: return 0.0;
    }
  }

  // A member of a clock group starts on the group's time line: its set 0 may come after `now`.
  void StartSampling(Clock::time_point now) {
    if (sampling) return;  // already running: the trigger has fired
    sampling = true;
    nextSet = 0;
    droppedSets = 0;
    anchorSet = 0;
    anchorTime = now;
    clockErrorPpm = ownErrorPpm;
    if (group != nullptr) {
      const ClockGroup::Start start = group->MemberStarts(now, groupOffsetNs, sampleRate);
      anchorTime = start.setZero;
      clockErrorPpm = start.errorPpm;
      samplingIn = group;
    }
    realtimeMinusSteadyNs = RealtimeMinusSteadyNs();
    triggerRealtimeNs = SteadyNs(anchorTime) + realtimeMinusSteadyNs;
  }

  // A stopped device shows the clock it starts with next.
  void StopSampling() {
    sampling = false;
    LeaveSamplingGroup();
    clockErrorPpm = group != nullptr ? group->ErrorPpm() : ownErrorPpm;
  }
  void LeaveSamplingGroup() {
    if (samplingIn != nullptr) samplingIn->MemberStops();
    samplingIn = nullptr;
  }

  void SetSynthesizer(const std::uint8_t* packet, Clock::time_point now) {
    Synthesizer setting{};
    setting.refDivider = packet[1];
    setting.multiplier = packet[2];
    setting.dividerSum = static_cast<double>(packet[3]) + packet[4];
    setting.postDivider = packet[7] + 1.0;
    setting.factor = packet[8] != 0 ? 128.0 : 512.0;
    if (setting.refDivider == 0.0 || setting.dividerSum == 0.0) return;  // no clock would come out: ignored
    synthesizer = setting;
    sampleRate = SynthesizedRate();
    Reanchor(now);
  }

  void ForChannels(std::uint8_t mask, auto&& change) {
    for (int channel = 0; channel < kChannels; ++channel) {
      if (mask & (1u << channel)) change(generator.channels[static_cast<std::size_t>(channel)]);
    }
  }

  void Execute(const std::uint8_t* packet, Clock::time_point now) {
    Advance(now, 0);  // sets made before the command follow the old settings
    switch (packet[0]) {
      case 1: ForChannels(packet[1], [&](ChannelSetup& c) { c.rangeCode = packet[2]; }); break;
      case 2: ForChannels(packet[1], [&](ChannelSetup& c) { c.inputCode = packet[2]; }); break;
      case 3:
        clockSource = packet[1];
        UpdateRate(now);
        break;
      case 4: pfi = packet[1]; break;
      case 5:
        if (packet[1] == kStartSampling) {
          StartSampling(now);
        } else {
          StopSampling();
        }
        break;
      case 6: StopSampling(); break;
      case 7: generator.SetMask(packet[1]); break;
      case 8:
        fifo.Clear();
        zeroLengthPending = true;
        break;
      case 9: SetSynthesizer(packet, now); break;
      case 10:
        calSource = packet[1];
        generator.calSourceVolts = CalSourceVolts();
        break;
      default: break;
    }
  }

  void Log(const std::uint8_t* packet, int length) {
    const int logged = std::clamp(length, 0, 255);
    commandLog.push_back(static_cast<std::uint8_t>(logged));
    commandLog.insert(commandLog.end(), packet, packet + logged);
  }
};

FirmwareModel::FirmwareModel(std::uint16_t vendorId, std::uint16_t productId)
    : vendorId_(vendorId), productId_(productId), state_(std::make_shared<State>(NextNoiseSeed())) {
  for (int channel = 0; channel < kChannels; ++channel) {
    ChannelSetup& setup = state_->generator.channels[static_cast<std::size_t>(channel)];
    const double fromMiddle = channel - 3.5;
    setup.signal = ChannelSignal{0.5 + 0.5 * channel, 0.0, 0.0, 50e-6};
    setup.frontEnd = FrontEnd{1.0 + 0.0004 * fromMiddle, 20e-6 * fromMiddle};
  }
  state_->generator.calSourceVolts = state_->CalSourceVolts();
}

int FirmwareModel::ControlIn(const ControlSetup& setup, std::uint8_t* dst, int capacity) {
  const bool isReferenceRequest =
      setup.requestType == 0xC0 && setup.request == 0xB2 && setup.value == 0x1800 && setup.index == 0;
  if (!isReferenceRequest) return -1;
  std::array<std::uint8_t, kReferenceReplyBytes> reply{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < state_->references.size(); ++i) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &state_->references[i], sizeof bits);
      for (std::size_t byte = 0; byte < 4; ++byte) reply[4 * i + byte] = static_cast<std::uint8_t>(bits >> (8 * byte));
    }
  }
  const int answered = std::clamp(std::min<int>(setup.length, capacity), 0, kReferenceReplyBytes);
  if (answered > 0) std::memcpy(dst, reply.data(), static_cast<std::size_t>(answered));
  return answered;
}

void FirmwareModel::ReceiveCommand(const std::uint8_t* packet, int length, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->Log(packet, length);
  if (length < 1 || length != PacketLength(packet[0])) return;
  state_->Execute(packet, now);
}

StreamRead FirmwareModel::ReadStream(std::uint8_t* dst, int length, Clock::time_point now,
                                     std::int64_t queuedBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& state = *state_;
  if (state.zeroLengthPending) {
    state.zeroLengthPending = false;
    return {StreamRead::Kind::ZeroLength, 0};
  }
  if (length <= 0) return {StreamRead::Kind::Data, 0};
  state.Advance(now, length + std::max<std::int64_t>(queuedBytes, 0));
  if (state.fifo.Size() >= static_cast<std::size_t>(length)) {
    state.fifo.Pop(dst, static_cast<std::size_t>(length));
    return {StreamRead::Kind::Data, length};
  }
  if (state.sampling && !state.paced && state.generator.SetBytes() > 0) {
    state.FillUnpaced(dst, length);
    return {StreamRead::Kind::Data, length};
  }
  return {StreamRead::Kind::NotReady, 0};
}

Clock::time_point FirmwareModel::WhenReadable(int length, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const State& state = *state_;
  const auto held = static_cast<std::int64_t>(state.fifo.Size());
  if (state.zeroLengthPending || length <= held) return now;
  const int setBytes = state.generator.SetBytes();
  if (!state.sampling || setBytes == 0) return Clock::time_point::max();
  if (!state.paced) return now;
  if (state.sampleRate <= 0.0) return Clock::time_point::max();
  const std::int64_t setsNeeded = (length - held + setBytes - 1) / setBytes;
  const std::int64_t lastSetNeeded = state.nextSet + setsNeeded;  // SetsDue must reach this
  if (state.SetsDue(now) >= lastSetNeeded) return now;
  const double seconds = static_cast<double>(lastSetNeeded - state.anchorSet) / state.ClockRate();
  if (seconds > kLongestWaitSeconds) return Clock::time_point::max();
  // A microsecond late, so that the floor of the clock has surely reached the set.
  return state.anchorTime + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) +
         std::chrono::microseconds(1);
}

void FirmwareModel::Update(Clock::time_point now, std::int64_t queuedBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->Advance(now, std::max<std::int64_t>(queuedBytes, 0));
}

void FirmwareModel::SetSignal(int channel, const ChannelSignal& signal) {
  if (channel < 0 || channel >= kChannels) return;
  std::lock_guard<std::mutex> lock(mutex_);
  state_->generator.channels[static_cast<std::size_t>(channel)].signal = signal;
}

void FirmwareModel::SetSharedSignal(int channel, const SharedSignal& signal) {
  if (channel < 0 || channel >= kChannels) return;
  std::lock_guard<std::mutex> lock(mutex_);
  state_->generator.channels[static_cast<std::size_t>(channel)].shared = signal;
}

void FirmwareModel::SetFrontEnd(int channel, const FrontEnd& frontEnd) {
  if (channel < 0 || channel >= kChannels) return;
  std::lock_guard<std::mutex> lock(mutex_);
  state_->generator.channels[static_cast<std::size_t>(channel)].frontEnd = frontEnd;
}

void FirmwareModel::SetCalReference(float v10, float v1, float v01) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->references = {v10, v1, v01};
  state_->generator.calSourceVolts = state_->CalSourceVolts();
}

void FirmwareModel::SetPacing(bool realTime) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& state = *state_;
  if (state.paced == realTime) return;
  const Clock::time_point now = Clock::now();
  state.Advance(now, 0);
  state.paced = realTime;
  state.Reanchor(now);
}

void FirmwareModel::SetClockError(double ppm, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& state = *state_;
  state.Advance(now, 0);  // the sets due so far came at the old rate
  if (state.group != nullptr) {
    state.group->SetErrorPpm(ppm, now);
  } else {
    state.ownErrorPpm = ppm;
  }
  const double oldRate = state.ClockRate();
  state.clockErrorPpm = ppm;
  if (state.paced) {
    state.ReanchorInPhase(oldRate);
  } else {
    state.Reanchor(now);
  }
}

void FirmwareModel::SetExternalClock(double hz, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& state = *state_;
  state.Advance(now, 0);
  state.externalClockHz = hz;
  state.UpdateRate(now);
}

void FirmwareModel::SetClockGroup(std::shared_ptr<ClockGroup> group, std::int64_t startOffsetNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& state = *state_;
  state.group = std::move(group);
  state.groupOffsetNs = startOffsetNs;
  if (!state.sampling) state.clockErrorPpm = state.group != nullptr ? state.group->ErrorPpm() : state.ownErrorPpm;
}

void FirmwareModel::Unplugged() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->LeaveSamplingGroup();
}

std::int64_t FirmwareModel::TriggerRealtimeNs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->triggerRealtimeNs;
}

void FirmwareModel::SetCounting(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->generator.counting = on;
}

std::vector<std::uint8_t> FirmwareModel::CommandLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->commandLog;
}

std::int64_t FirmwareModel::DroppedSets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->droppedSets;
}

double FirmwareModel::SampleRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->sampleRate;
}

double FirmwareModel::TrueSampleRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->ClockRate();
}

bool FirmwareModel::Sampling() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->sampling;
}

bool FirmwareModel::Paced() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->paced;
}

}  // namespace orvex::sim
