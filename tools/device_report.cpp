/*
 * Prints the table of counted devices, or for one device what opening sets and the calibration
 * references it reads back. Both commands choose the device source first, count with FindUSBDAQ,
 * and then match each index to an identity by position. The single-device run holds a
 * DeviceSession while it changes range, clock, trigger and input routing, so its calls depend on
 * their order. Either command turns a std::exception into one line on stderr and status 1.
 */
#include "device_report.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device_session.h"
#include "library_error.h"
#include "number_text.h"
#include "orvex.h"
#include "usb_probe.h"

namespace orvex::tool {

namespace {

void Print(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

// Pads on the right only. A text as long as the width or longer comes back uncut, so it pushes
// later columns along rather than losing characters.
std::string Column(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// A device's identity as the tool can know it: virtual devices are made by the tool itself
// (UseSimulatedDevices gives 04b4:1004), USB ones are asked of libusb.
struct Identity {
  std::string id = "?";
  std::string place = "?";
};

// Pairs by position: entry i of the libusb list is taken to be device i of the count. If the list
// is shorter than the count, the remaining entries keep "?"; surplus entries are ignored.
std::vector<Identity> Identities(int count, int simulated) {
  std::vector<Identity> identities(static_cast<std::size_t>(count));
  if (simulated > 0) {
    for (Identity& identity : identities) identity = {IdText(ORVEX_VENDOR_ID, ORVEX_PRODUCT_ID), "virtual"};
    return identities;
  }
  std::vector<UsbDeviceEntry> usb = ListUsbDevices(ORVEX_VENDOR_ID);
  for (std::size_t i = 0; i < identities.size() && i < usb.size(); ++i) {
    identities[i] = {IdText(usb[i].vendorId, usb[i].productId), usb[i].BusAddress()};
  }
  return identities;
}

// Finds out by really opening the device, and closes it at once so that the listing keeps none of
// them open.
std::string OpensText(int index, bool simulated) {
  std::int32_t opened = OpenDevice(index);
  if (opened == ORVEX_OK) {
    CloseDevice(index);
    return "yes";
  }
  return "no: " + OpenFailureText(index, opened, simulated);
}

// The mean of `sets` readings of channel 0, running at the configured rate.
double MeanOfChannel0(int index, int sets) {
  // SetTrig runs twice, differing only in its last argument: 0 before StartRead, 1 once the stream
  // is running.
  Check("SetTrig", SetTrig(index, 0, 1, 0));
  Check("SetChanSel", SetChanSel(index, 1 << 0));
  Check("StartRead", StartRead(index));
  Check("SetTrig", SetTrig(index, 0, 1, 1));
  std::vector<float> data(static_cast<std::size_t>(sets));
  std::int32_t read = GetAi(index, sets, 1 << 0, data.data(), 2000);
  // Stops before the result of GetAi is checked, so a failed read does not leave the stream
  // running.
  StopRead(index);
  Check("GetAi", read);
  double sum = 0.0;
  for (float value : data) sum += value;
  return sum / sets;
}

struct RangeReference {
  float rangeVolts;
  int calibrationSource;  // SetCaliSource's code for the range's reference
};

// The order here is the order of measuring and printing, and matches the "10, 1 and 0.1 V" that
// RunInfo announces.
constexpr RangeReference kReferences[] = {{ORVEX_RANGE_10V, ORVEX_CALI_SOURCE_10V},
                                           {ORVEX_RANGE_1V, ORVEX_CALI_SOURCE_1V},
                                           {ORVEX_RANGE_100MV, ORVEX_CALI_SOURCE_100MV}};

}  // namespace

int RunList(int simulated) {
  try {
    // Has to come before FindUSBDAQ, which counts the devices of the source chosen here.
    UseDeviceSource(simulated);
    const int count = FindUSBDAQ();
    if (count == 0) {
      Print(simulated > 0 ? "no device" : "no device found: no USB device of vendor 04b4 is attached, or USB is not available here");
      return 0;
    }
    std::vector<Identity> identities = Identities(count, simulated);
    Print("index  device     bus/address  opens");
    for (int index = 0; index < count; ++index) {
      const Identity& identity = identities[static_cast<std::size_t>(index)];
      // The widths 7, 11 and 13 are those of the header's columns including their gaps: "index"
      // plus two spaces makes 7.
      Print(Column(IntegerText(index), 7) + Column(identity.id, 11) + Column(identity.place, 13) +
            OpensText(index, simulated > 0));
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orvex: error: %s\n", error.what());
    return 1;
  }
}

int RunInfo(int index, int simulated) {
  try {
    UseDeviceSource(simulated);
    const int count = FindUSBDAQ();
    std::vector<Identity> identities = Identities(count, simulated);
    // From here on the device is closed on every way out, exceptions included. An index that does
    // not open throws here, before anything is printed.
    DeviceSession session(index, simulated > 0);
    // An index past the count gets the "?" identity instead of reading beyond the vector. The
    // conditional yields a temporary, which the const reference keeps alive to the end of the
    // block.
    const Identity& identity = index < count ? identities[static_cast<std::size_t>(index)] : Identity{};
    Print("device " + IntegerText(index) + ": " + identity.id + (simulated > 0 ? ", virtual" : ", bus/address " + identity.place));
    Print(std::string("library version ") + GetOrvexVersion());
    Print("after opening: every channel on the 10 V range, gain 1, offset 0 (uncalibrated), 100000 S/s");
    Print("acquire defaults: all channels, 10 V range, 10000 S/s, dc coupling, calibrated");

    // The library keeps the stored references to itself; calibrating channel 0 on a range and
    // then reading the calibration source gives them back, to within the noise.
    constexpr double kRate = 100000.0;
    double achieved = 0.0;
    Check("SetClockSource", SetClockSource(index, ORVEX_CLOCK_INTERNAL, 0));
    // achieved receives the rate actually set; the number of readings per range is worked out from
    // it, not from kRate.
    Check("SetSampleRate", SetSampleRate(index, kRate, &achieved));
    // Calibrating takes about a second a range: say so before the wait.
    Print("calibrating channel 0 on the 10, 1 and 0.1 V ranges against the device's references and");
    Print("reading each reference back through the calibration source (about 4 s):");
    // Output to a pipe or file is buffered, so without the flush the notice could appear only
    // after the wait it announces.
    std::fflush(stdout);
    for (const RangeReference& reference : kReferences) {
      Check("SetOrvexAiRange", SetOrvexAiRange(index, 0, reference.rangeVolts));
      // The code is kept rather than handed to Check: a range that cannot be calibrated prints its
      // reason, and the loop goes on to the next one.
      std::int32_t calibrated = CalibrateAi(index, 0);
      std::string line = "  " + Column(ShortestText(reference.rangeVolts) + " V range:", 14);
      if (calibrated != ORVEX_OK) {
        Print(line + "not measured (CalibrateAi: " + IntegerText(calibrated) + ", " + ResultText(calibrated) + ")");
        continue;
      }
      Check("SetCaliSource", SetCaliSource(index, reference.calibrationSource));
      Check("SetInputSignal", SetInputSignal(index, 0, ORVEX_SIGNAL_CALIBRATION));
      // A tenth of a second of readings: 10000 sets when the achieved rate is 100000 S/s.
      const double mean = MeanOfChannel0(index, static_cast<int>(achieved / 10.0));
      Print(line + FixedText(mean, 6) + " V");
      std::fflush(stdout);
    }
    // The loop leaves channel 0 connected to the calibration source; this puts all inputs on
    // ground before the session closes the device.
    Check("SetInputSignal", SetInputSignal(index, ORVEX_ALL_CHANNELS, ORVEX_SIGNAL_GROUND));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orvex: error: %s\n", error.what());
    return 1;
  }
}

}  // namespace orvex::tool
