/* Opens a virtual device, configures it and says what it did. */
#include <stdio.h>

#include "orvex.h"
#include "orvex_sim.h"

int main(void) {
  int32_t result = UseSimulatedDevices(1);
  printf("UseSimulatedDevices(1) -> %d\n", result);
  printf("FindUSBDAQ() -> %d device(s)\n", FindUSBDAQ());
  printf("OpenDevice(0) -> %d\n", OpenDevice(0));
  printf("SetOrvexAiRange(0, 255, 10 V) -> %d\n", SetOrvexAiRange(0, 255, 10.0f));
  printf("SetClockSource(0, internal) -> %d\n", SetClockSource(0, 1, 0));
  double achieved = 0.0;
  printf("SetSampleRate(0, 50000) -> %d, achieved %.6f S/s\n", SetSampleRate(0, 50000.0, &achieved), achieved);
  printf("SetChanSel(0, 0xFF) -> %d\n", SetChanSel(0, 0xFF));
  CloseDevice(0);
  printf("CloseDevice(0)\n");
  return 0;
}
