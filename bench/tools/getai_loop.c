/* The C baseline for the Python package's read: a loop over GetAi on a virtual device, 0.1 s
 * blocks of eight channels at the USB 2.0 maximum, unpaced (the device delivers as fast as the
 * host collects, in counting mode, which costs it least), so that the consumer's own cost sets the
 * pace.
 *
 *   getai_loop SECONDS      prints "sets_per_second N"
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "orvex.h"
#include "orvex_sim.h"

static double Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + now.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  double achieved = 0.0;
  if (UseSimulatedDevices(1) != 0 || SetSimPacing(0, 0) != 0 || SetSimCounting(0, 1) != 0 || OpenDevice(0) != 0) {
    return 1;
  }
  SetOrvexAiRange(0, 255, 10.0f);
  SetClockSource(0, 1, 0);
  SetSampleRate(0, 1660000.0, &achieved);
  SetInputSignal(0, 255, 0);
  SetTrig(0, 0, 1, 0);
  SetChanSel(0, 0xFF);
  StartRead(0);
  SetTrig(0, 0, 1, 1);
  int32_t block = (int32_t)(achieved / 10.0);
  float *data = malloc(sizeof(float) * 8 * (size_t)block);
  if (data == NULL) return 1;
  long long sets = 0;
  double start = Now();
  while (Now() - start < seconds) {
    if (GetAi(0, block, 0xFF, data, 1000) < 0) return 1;
    sets += block;
  }
  double elapsed = Now() - start;
  StopRead(0);
  CloseDevice(0);
  free(data);
  printf("sets_per_second %.0f\n", (double)sets / elapsed);
  return 0;
}
