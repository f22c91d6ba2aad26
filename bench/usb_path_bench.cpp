// The real-USB path against a bare libusb loop, both through the real libusb against the same
// device, which umockdev emulates in this process and the virtual device's firmware model serves
// (counting mode, unpaced: the emulation's request rate is the limit).
//
//   bare loop: 256 bulk IN requests on 0x86, one thread handling libusb's events, each request
//              checked and resubmitted inside its completion callback;
//   Orvex:     OpenDevice, SetSampleRate, StartRead, GetAi in blocks of 50 transfers' sets, every
//              value checked (the library's reader keeps its 256 requests queued and decodes them
//              in slot order).
//
// At two rates, 8 x 100 kS/s and the USB 2.0 limit, whose transfer sizes the library picks
// (8,192 and 65,536 bytes); the bare loop asks for the same size. The two take turns, five runs
// each; every figure is MB/s of records in the steady state (from the first data to the last),
// and each ratio is Orvex's run over the bare run just before.
// Runs itself under the umockdev preload library.
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulated_bus.h"
#include "orvex.h"
#include "transfer_size.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTransfers = 256;
constexpr int kChannels = 8;
constexpr std::int64_t kMeasuredBytes = 48 << 20;
constexpr int kBlockTransfers = 50;
constexpr int kRuns = 5;

// One rate's transfer size, as the library picks it, and how many transfers are measured.
struct Shape {
  double rate;
  int transferBytes;
  int setsPerTransfer;
  int measuredTransfers;  // a whole number of blocks
};

Shape ShapeAt(double rate) {
  const int bytes = 512 * orvex::PacketsPerTransfer(rate, kChannels, 512, orvex::kDefaultReadLatencyMs);
  const int blocks = static_cast<int>(kMeasuredBytes / bytes / kBlockTransfers);
  return {rate, bytes, bytes / (4 * kChannels), blocks * kBlockTransfers};
}

void RunUnderPreload(char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::strstr(preload, "umockdev-preload") != nullptr) return;
  std::string value = "libumockdev-preload.so.0";
  if (preload != nullptr && *preload != '\0') value += std::string(":") + preload;
  setenv("LD_PRELOAD", value.c_str(), 1);
  execv("/proc/self/exe", argv);
  std::perror("usb_path_bench: cannot run itself under the umockdev preload");
  std::exit(1);
}

// A fresh firmware model that streams counting records as fast as they are asked for.
void PowerCycle() {
  auto& daq = orvex::emulated::EmulatedBus::Instance().Daq();
  daq.PowerCycle();
  daq.Model()->SetCounting(true);
  daq.Model()->SetPacing(false);
}

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// --- the bare loop ---------------------------------------------------------------------------

class BareLoop {
 public:
  explicit BareLoop(const Shape& shape) : shape_(shape) {}

  // MB/s of records, or 0 when anything failed or a value was wrong.
  double Run() {
    if (libusb_init(&context_) != LIBUSB_SUCCESS) return 0.0;
    handle_ = libusb_open_device_with_vid_pid(context_, 0x04B4, 0x1004);
    bool good = handle_ != nullptr && libusb_claim_interface(handle_, 0) == LIBUSB_SUCCESS;
    good = good && Send({0x07, 0xFF});
    const int transferBytes = shape_.transferBytes;
    std::vector<std::uint8_t> buffers(static_cast<std::size_t>(kTransfers) * transferBytes);
    for (int t = 0; good && t < kTransfers; ++t) {
      libusb_transfer* transfer = libusb_alloc_transfer(0);
      transfers_.push_back(transfer);
      libusb_fill_bulk_transfer(transfer, handle_, 0x86, &buffers[static_cast<std::size_t>(t) * transferBytes],
                                transferBytes, &BareLoop::OnCompleted, this, 0);
      good = libusb_submit_transfer(transfer) == LIBUSB_SUCCESS;
      if (good) ++inFlight_;
    }
    good = good && Send({0x05, 0x11});
    while (good && completed_ < shape_.measuredTransfers + 1 && valuesGood_) libusb_handle_events(context_);
    const double seconds = Seconds(last_ - first_);
    stopping_ = true;
    Send({0x06, 0x01});
    for (libusb_transfer* transfer : transfers_) libusb_cancel_transfer(transfer);
    while (inFlight_ > 0) libusb_handle_events(context_);
    for (libusb_transfer* transfer : transfers_) libusb_free_transfer(transfer);
    if (handle_ != nullptr) {
      libusb_release_interface(handle_, 0);
      libusb_close(handle_);
    }
    libusb_exit(context_);
    return good && valuesGood_ ? 1e-6 * shape_.measuredTransfers * transferBytes / seconds : 0.0;
  }

 private:
  bool Send(std::vector<std::uint8_t> packet) {
    int moved = 0;
    return libusb_bulk_transfer(handle_, 0x02, packet.data(), static_cast<int>(packet.size()), &moved, 10'000) ==
               LIBUSB_SUCCESS &&
           moved == static_cast<int>(packet.size());
  }

  static void LIBUSB_CALL OnCompleted(libusb_transfer* transfer) {
    auto& loop = *static_cast<BareLoop*>(transfer->user_data);
    if (loop.stopping_) {
      --loop.inFlight_;
      return;
    }
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED || transfer->actual_length != loop.shape_.transferBytes) {
      loop.valuesGood_ = false;
    } else {
      loop.Check(transfer->buffer);
    }
    const Clock::time_point now = Clock::now();
    if (loop.completed_ == 0) loop.first_ = now;
    if (loop.completed_ <= loop.shape_.measuredTransfers) loop.last_ = now;
    ++loop.completed_;
    if (libusb_submit_transfer(transfer) != LIBUSB_SUCCESS) {
      --loop.inFlight_;
      loop.valuesGood_ = false;
    }
  }

  // Record k of a transfer: channel k % 8 of the next set, whose number is its code.
  void Check(const std::uint8_t* records) {
    for (int r = 0; r < shape_.transferBytes / 4; ++r) {
      const std::uint8_t* record = records + 4 * r;
      const std::int32_t code = record[1] << 16 | record[2] << 8 | record[3];
      if (record[0] != r % kChannels || code != (nextSet_ & 0x7FFFFF)) valuesGood_ = false;
      if (r % kChannels == kChannels - 1) ++nextSet_;
    }
  }

  const Shape shape_;
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  std::vector<libusb_transfer*> transfers_;
  int inFlight_ = 0;
  bool stopping_ = false;
  bool valuesGood_ = true;
  int completed_ = 0;
  std::int64_t nextSet_ = 0;
  Clock::time_point first_{}, last_{};
};

// --- the library -----------------------------------------------------------------------------

// Counting mode on the 10 V range: every value is its set's number in volts.
std::int64_t SetNumberOf(float volts) { return std::lround(static_cast<double>(volts) / 10.0 * 8388607.0); }

// MB/s of records, or 0 when anything failed or a value was wrong.
double RunOrvex(const Shape& shape) {
  int index = 0;
  for (; index < 2 && OpenDevice(index) != ORVEX_OK; ++index) {
  }
  if (index == 2) return 0.0;
  const int kBlockSets = kBlockTransfers * shape.setsPerTransfer;
  const int kBlocks = shape.measuredTransfers / kBlockTransfers;
  std::vector<float> block(static_cast<std::size_t>(kBlockSets) * kChannels);
  double achieved = 0.0;
  bool good = SetChanSel(index, 0xFF) == ORVEX_OK && SetClockSource(index, 1, 0) == ORVEX_OK &&
              SetSampleRate(index, shape.rate, &achieved) == ORVEX_OK && StartRead(index) == ORVEX_OK &&
              SetTrig(index, 0, 1, 1) == ORVEX_OK;
  Clock::time_point start{};
  std::int64_t firstSet = 0;
  for (int b = 0; good && b <= kBlocks; ++b) {
    good = GetAi(index, kBlockSets, 0xFF, block.data(), 10'000) >= 0;
    if (b == 0) start = Clock::now();  // the first block's arrival starts the clock
    for (int channel = 0; good && channel < kChannels; ++channel) {
      for (int k = 0; k < kBlockSets; ++k) {
        if (SetNumberOf(block[static_cast<std::size_t>(channel) * kBlockSets + k]) != ((firstSet + k) & 0x7FFFFF)) {
          good = false;
          break;
        }
      }
    }
    firstSet += kBlockSets;
  }
  const double seconds = Seconds(Clock::now() - start);
  good = good && GetAiOverwritten(index) == 0 && GetAiTransferErrors(index) == 0;
  StopRead(index);
  CloseDevice(index);
  return good ? 1e-6 * shape.measuredTransfers * shape.transferBytes / seconds : 0.0;
}

}  // namespace

int main(int, char** argv) {
  RunUnderPreload(argv);
  orvex::emulated::EmulatedBus::Instance();
  const auto spread = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return std::array<double, 3>{values.front(), values[values.size() / 2], values.back()};
  };
  bool allGood = true;
  for (const double rate : {100'000.0, 1'664'062.5}) {
    const Shape shape = ShapeAt(rate);
    std::vector<double> bare, orvex, ratios;
    for (int run = 0; run < kRuns; ++run) {
      PowerCycle();
      bare.push_back(BareLoop(shape).Run());
      PowerCycle();
      orvex.push_back(RunOrvex(shape));
      ratios.push_back(bare.back() > 0.0 ? orvex.back() / bare.back() : 0.0);
      std::printf("%.1f S/s, run %d: bare loop %.1f MB/s, Orvex %.1f MB/s, %.3fx\n", rate, run + 1, bare.back(),
                  orvex.back(), ratios.back());
    }
    const auto b = spread(bare), o = spread(orvex), r = spread(ratios);
    std::printf("\nEmulated USB through the real libusb, 8 channels counting at %.1f S/s, 256 x %d-byte requests, "
                "%d runs each:\n", rate, shape.transferBytes, kRuns);
    std::printf("  bare libusb loop: %.1f / %.1f / %.1f MB/s (min / median / max)\n", b[0], b[1], b[2]);
    std::printf("  Orvex, StartRead to GetAi: %.1f / %.1f / %.1f MB/s\n", o[0], o[1], o[2]);
    std::printf("  Orvex against the bare loop, run by run: %.3fx / %.3fx / %.3fx%s\n\n", r[0], r[1], r[2],
                r[0] > 0.0 ? "" : "  (a run failed or read a wrong value)");
    allGood = allGood && r[0] > 0.0;
  }
  return allGood ? 0 : 1;
}
