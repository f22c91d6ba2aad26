/* Counts virtual devices through the Orvex built inside this project. */
#include <stdio.h>

#include <orvex_sim.h>

int main(void) {
  if (UseSimulatedDevices(2) != ORVEX_OK) return 1;
  int32_t count = FindUSBDAQ();
  printf("parent_app: Orvex %s, %d virtual devices\n", GetOrvexVersion(), count);
  return count == 2 ? 0 : 1;
}
