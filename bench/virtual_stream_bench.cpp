// The virtual device's unpaced stream through the transport: 256 queued 2048-byte requests
// collected in slot order, as a reader does, against a plain copy of the same bytes into the
// same buffers (the ratio of the two is measured in the same run). The paced case shows what
// the reader's thread spends on eight channels at 100 kS/s: its CPU time against real time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "orvex_sim.h"
#include "usb/device_source.h"

namespace {

constexpr int kSlots = 256;
constexpr int kRequestBytes = 2048;

struct Stream {
  explicit Stream(bool counting, bool paced = false) {
    UseSimulatedDevices(1);
    SetSimPacing(0, paced ? 1 : 0);
    SetSimCounting(0, counting ? 1 : 0);
    device = orvex::usb::MakeVirtualDevice();
    device->Open(0);
    data = device->EndpointAt(0x86);
    std::uint8_t start[] = {0x05, 0x11};
    int length = sizeof start;
    device->EndpointAt(0x02)->Transfer(start, length);
    buffers.resize(static_cast<std::size_t>(kSlots) * kRequestBytes);
    for (int s = 0; s < kSlots; ++s) {
      records.push_back(data->NewTransferRecord());
      contexts.push_back(data->BeginTransfer(Buffer(s), kRequestBytes, *records[s]));
    }
  }
  ~Stream() {
    data->Abort();
    for (int s = 0; s < kSlots; ++s) {
      int length = kRequestBytes;
      data->FinishTransfer(Buffer(s), length, *records[s], contexts[s]);
    }
    device.reset();
    UseSimulatedDevices(0);
  }
  std::uint8_t* Buffer(int s) { return buffers.data() + static_cast<std::size_t>(s) * kRequestBytes; }

  // Collects slot s and queues it again; the bytes received.
  int Cycle(int s) {
    data->WaitTransfer(*records[s], 10000);
    int length = kRequestBytes;
    data->FinishTransfer(Buffer(s), length, *records[s], contexts[s]);
    contexts[s] = data->BeginTransfer(Buffer(s), kRequestBytes, *records[s]);
    return length;
  }

  std::unique_ptr<orvex::usb::UsbDevice> device;
  orvex::usb::UsbEndpoint* data = nullptr;
  std::vector<std::uint8_t> buffers;
  std::vector<std::unique_ptr<orvex::usb::TransferRecord>> records;
  std::vector<orvex::usb::TransferContext> contexts;
};

void RunStream(benchmark::State& state, bool counting, bool paced = false) {
  Stream stream(counting, paced);
  std::int64_t bytes = 0;
  int slot = 0;
  for (auto _ : state) {
    bytes += stream.Cycle(slot);
    slot = (slot + 1) % kSlots;
  }
  state.SetBytesProcessed(bytes);
}

void BM_CopyBaseline(benchmark::State& state) {
  std::vector<std::uint8_t> source(kRequestBytes, 0x5A);
  std::vector<std::uint8_t> buffers(static_cast<std::size_t>(kSlots) * kRequestBytes);
  int slot = 0;
  for (auto _ : state) {
    std::memcpy(buffers.data() + static_cast<std::size_t>(slot) * kRequestBytes, source.data(), kRequestBytes);
    benchmark::ClobberMemory();
    slot = (slot + 1) % kSlots;
  }
  state.SetBytesProcessed(state.iterations() * kRequestBytes);
}

void BM_CountingStream(benchmark::State& state) { RunStream(state, true); }
void BM_AnalogStream(benchmark::State& state) { RunStream(state, false); }
void BM_PacedAnalogStream(benchmark::State& state) { RunStream(state, false, true); }

BENCHMARK(BM_CopyBaseline);
BENCHMARK(BM_CountingStream);
BENCHMARK(BM_AnalogStream);
BENCHMARK(BM_PacedAnalogStream)->UseRealTime()->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
