/* A program of someone else's, built from an Orvex install alone: opens a virtual device, reads a
 * tenth of a second of channels 0 and 7 and checks their means (the virtual inputs sit at
 * 0.5 + 0.5 k volts). Exit status 0 when all is as expected. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <orvex/orvex.h>
#include <orvex/orvex_sim.h>

#define SETS 1000

int main(void) {
  static float data[2 * SETS];
  double achieved = 0.0;
  if (strcmp(GetOrvexVersion(), "") == 0 || UseSimulatedDevices(1) != ORVEX_OK || OpenDevice(0) != ORVEX_OK) {
    fprintf(stderr, "consumer: no virtual device\n");
    return 1;
  }
  int32_t result = SetOrvexAiRange(0, ORVEX_ALL_CHANNELS, ORVEX_RANGE_10V);
  if (result == 0) result = SetClockSource(0, ORVEX_CLOCK_INTERNAL, 0);
  if (result == 0) result = SetSampleRate(0, 10000.0, &achieved);
  if (result == 0) result = SetInputSignal(0, ORVEX_ALL_CHANNELS, ORVEX_SIGNAL_DC);
  if (result == 0) result = SetTrig(0, 0, 1, 0);
  if (result == 0) result = SetChanSel(0, 0x81);
  if (result == 0) result = StartRead(0);
  if (result == 0) result = SetTrig(0, 0, 1, 1);
  if (result == 0) result = GetAi(0, SETS, 0x81, data, 2000);
  StopRead(0);
  CloseDevice(0);
  if (result < 0) {
    fprintf(stderr, "consumer: %d, %s\n", result, GetOrvexErrorText(result));
    return 1;
  }
  double means[2] = {0.0, 0.0};
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < SETS; ++i) means[k] += data[k * SETS + i];
    means[k] /= SETS;
  }
  printf("consumer: library %s, channel 0 %.4f V, channel 7 %.4f V\n", GetOrvexVersion(), means[0], means[1]);
  /* Uncalibrated: the virtual front end's gain and offset errors are well under 1 %. */
  return fabs(means[0] - 0.5) < 0.01 && fabs(means[1] - 4.0) < 0.05 ? 0 : 1;
}
