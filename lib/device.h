// One open index's device: the transport with its endpoints, the channel settings, the
// references and the clock, the calibration's buffer, the index's life (index_life.h) and its
// stream (stream.h), which owns the rings, the transfer buffers and everything else its reader
// uses. One zero-filled block, allocated when the index opens and released once CloseDevice
// has closed it and the last call that leased it has returned (device_table.h).
//
// Who may touch what: the plain fields are used under the index's control lock; the channel
// settings, the life and the stream's counters and rings are for any thread, as their own
// headers say.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "capacities.h"
#include "channel_settings.h"
#include "environment.h"
#include "index_life.h"
#include "protocol.h"
#include "stream.h"
#include "usb/failure_note.h"
#include "usb/transport.h"

namespace orvex {

struct Device {
  // A device taken from `environment` in one zero-filled block (so the 82 MB of rings and buffers
  // cost nothing until touched), not yet bound to any transport; null when there is no memory.
  static std::unique_ptr<Device> Allocate(const Environment& environment) noexcept;

  static void* operator new(std::size_t size, const Environment& environment) noexcept;
  static void operator delete(void* block) noexcept;
  static void operator delete(void* block, const Environment& environment) noexcept;

  explicit Device(const Environment& environment) noexcept;  // leaves the buffers as calloc gave them
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Where the device takes its threads, clocks and memory from.
  const Environment& environment;

  std::unique_ptr<usb::UsbDevice> usb;
  // The device usb has open (its DeviceIdentity), set before the device is published and fixed
  // from then on: no other index may bind that device while this one holds it.
  std::uint64_t deviceIdentity = 0;
  // Endpoints of usb, set before the device is published: until CloseDevice closes usb.
  usb::UsbEndpoint* controlEp = nullptr;
  usb::UsbEndpoint* commandEp = nullptr;  // bulk OUT kCommandEndpoint
  usb::UsbEndpoint* dataEp = nullptr;     // bulk IN kDataEndpoint
  // Their failure notes, which stay readable after the endpoints are gone.
  std::array<std::shared_ptr<const usb::FailureNote>, 3> endpointFailures;

  // Written under the control lock while the reader may read them.
  ChannelSettings channels;

  // --- Under the control lock. ---------------------------------------------------------------
  // The true voltages of the device's references for the 10 V, 1 V and 0.1 V ranges.
  std::array<float, kReferenceCount> calReference{};
  std::uint64_t referenceClockHz = 0;
  double sampleRate = 0.0;
  std::int32_t packetsPerTransfer = 0;
  std::int32_t transferSize = 0;
  // How much time of the stream one transfer is sized to at StartRead (SetReadLatency).
  std::int32_t readLatencyMs = 0;
  // What the packets sent tell of the device's FIFO (commands.h): sampling since the last start
  // trigger, not since a stop; and samples may be in it (sampled since the last clear, or the
  // clear came while sampling went on). False at the open: the data endpoint tells then.
  bool deviceSampling = false;
  bool fifoMayHoldSamples = false;
  // The library's own words for a failure of this device's calls (a packet too long, a reader
  // that could not start); the transport notes its own.
  usb::FailureNote failure;

  // The stream, and the life of the index, which decides the takes of its rings.
  Stream stream;
  IndexLife life{stream.Rings()};

  // Both passes of a calibration land here, so devices calibrate at once.
  std::array<float, kCalibrationBufferLength> calibrationBuffer;
};

// The latest of the device's failure notes (the library's, the transport's, its endpoints'); null
// when none was noted.
const usb::FailureNote* LatestFailure(const Device& device);

}  // namespace orvex
