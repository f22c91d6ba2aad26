// Placeholder until calibration lands.
#include "device_table.h"
#include "orvex.h"

using namespace orvex;

extern "C" ORVEX_API int32_t CalibrateAi(int32_t index, int32_t) { return OpenSlotAt(index) ? ORVEX_OK : ORVEX_ERR_NOT_OPEN; }
