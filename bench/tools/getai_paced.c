/* The baseline for orvex acquire: the same paced virtual stream of eight channels, read in the
 * tool's 50 ms blocks with GetAi and written nowhere.
 *
 *   getai_paced RATE SECONDS [counting]      prints what it lost
 */
#include <stdio.h>
#include <stdlib.h>

#include "orvex.h"
#include "orvex_sim.h"

int main(int argc, char **argv) {
  double rate = argc > 1 ? atof(argv[1]) : 1660000.0;
  double seconds = argc > 2 ? atof(argv[2]) : 10.0;
  double achieved = 0.0;
  int counting = argc > 3 && argv[3][0] == 'c';
  if (UseSimulatedDevices(1) != 0 || OpenDevice(0) != 0) return 1;
  SetOrvexAiRange(0, 255, 10.0f);
  SetClockSource(0, 1, 0);
  if (SetSampleRate(0, rate, &achieved) != 0) return 1;
  SetInputSignal(0, 255, 0);
  SetTrig(0, 0, 1, 0);
  SetChanSel(0, 0xFF);
  if (counting) SetSimCounting(0, 1);
  StartRead(0);
  SetTrig(0, 0, 1, 1);
  int32_t block = (int32_t)(achieved / 20.0);
  long long total = (long long)(achieved * seconds + 0.5);
  float *data = malloc(sizeof(float) * 8 * (size_t)block);
  if (data == NULL) return 1;
  for (long long sets = 0; sets < total; sets += block) {
    int32_t want = total - sets < block ? (int32_t)(total - sets) : block;
    if (GetAi(0, want, 0xFF, data, 2000) < 0) return 1;
  }
  printf("overwritten %lld, transfers lost %lld, dropped by the device %d",
         (long long)GetAiOverwritten(0), (long long)GetAiTransferErrors(0), GetSimDroppedSets(0));
  StopRead(0);
  CloseDevice(0);
  free(data);
  return 0;
}
