// Placeholder until the clock search lands.
#include "device_table.h"
#include "orvex.h"

using namespace orvex;

extern "C" ORVEX_API int32_t SetSampleRate(int32_t index, double, double*) {
  return OpenSlotAt(index) ? ORVEX_ERR_INVALID_ARGUMENT : ORVEX_ERR_NOT_OPEN;
}
