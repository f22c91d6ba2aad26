/* First light: one short acquisition on a virtual device, saying what each call did.
 *
 *   first_light [rate]     rate in samples per second per channel (default 50000)
 */
#include <stdio.h>
#include <stdlib.h>

#include <orvex/orvex.h>
#include <orvex/orvex_sim.h>

/* Passes the result through unchanged, so a call can be logged and tested in one expression. */
static int32_t report(const char *call, int32_t result) {
  printf("  %-34s -> %d\n", call, result);
  return result;
}

int main(int argc, char **argv) {
  /* atof gives 0.0 for text that is not a number, so a mistyped rate reaches SetSampleRate as 0. */
  double requested = argc > 1 ? atof(argv[1]) : 50000.0;
  double achieved = 0.0;

  printf("Orvex first light on a virtual device\n");
  report("UseSimulatedDevices(1)", UseSimulatedDevices(1));
  report("FindUSBDAQ()", FindUSBDAQ());
  if (report("OpenDevice(0)", OpenDevice(0)) != ORVEX_OK) return 1;
  report("SetOrvexAiRange(0, all, 10 V)", SetOrvexAiRange(0, ORVEX_ALL_CHANNELS, ORVEX_RANGE_10V));
  report("SetClockSource(0, internal)", SetClockSource(0, ORVEX_CLOCK_INTERNAL, 0));
  if (report("SetSampleRate(0, requested)", SetSampleRate(0, requested, &achieved)) != ORVEX_OK) {
    fprintf(stderr, "no clock setting reaches %.3f S/s\n", requested);
    CloseDevice(0);
    return 1;
  }
  printf("  requested %.3f S/s, achieved %.9g S/s\n", requested, achieved);
  report("CalibrateAi(0, all)", CalibrateAi(0, ORVEX_ALL_CHANNELS));
  report("SetInputSignal(0, all, DC)", SetInputSignal(0, ORVEX_ALL_CHANNELS, ORVEX_SIGNAL_DC));
  /* Trigger level 0 comes before StartRead and level 1 after it, so the reader is already running
     when sampling starts. */
  report("SetTrig(0, 0, 1, 0)", SetTrig(0, 0, 1, 0));
  report("SetChanSel(0, all)", SetChanSel(0, ORVEX_ALL_CHANNELS));
  report("StartRead(0)", StartRead(0));
  report("SetTrig(0, 0, 1, 1): sampling starts", SetTrig(0, 0, 1, 1));

  /* Sized from the achieved rate, not the requested one: 50000 S/s gives 5000. Below 10 S/s the
     cast truncates to 0, hence the floor of 1, which also keeps the mean's divisor nonzero. */
  int32_t count = (int32_t)(achieved / 10.0); /* 0.1 s per channel */
  if (count < 1) count = 1;
  float *data = calloc((size_t)count * ORVEX_CHANNELS, sizeof *data);
  if (data == NULL) return 1;
  int32_t free_places = report("GetAi(0, 0.1 s, all channels)", GetAi(0, count, ORVEX_ALL_CHANNELS, data, 2000));
  /* Negative results are errors; zero is still a success, and data is read only then. */
  if (free_places >= 0) {
    printf("  channel means over %d samples (the virtual inputs sit at 0.5 + 0.5 k V):\n", count);
    for (int channel = 0; channel < ORVEX_CHANNELS; ++channel) {
      double sum = 0.0;
      /* Samples lie in one block of count values per channel: with count 5000, sample 3 of channel
         2 is at 10003. */
      for (int32_t i = 0; i < count; ++i) sum += data[(size_t)channel * (size_t)count + (size_t)i];
      printf("    channel %d: %.6f V\n", channel, sum / count);
    }
  }
  free(data);
  report("StopRead(0)", StopRead(0));
  CloseDevice(0);
  printf("  CloseDevice(0)\n");
  /* A failed read still passes through the cleanup above and only changes the exit code. */
  return free_places >= 0 ? 0 : 1;
}
