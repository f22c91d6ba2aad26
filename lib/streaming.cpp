// Placeholder until the reader lands.
#include "device_table.h"
#include "orvex.h"

using namespace orvex;

extern "C" ORVEX_API int32_t StartRead(int32_t index) { return OpenSlotAt(index) ? ORVEX_OK : ORVEX_ERR_NOT_OPEN; }
extern "C" ORVEX_API int32_t StopRead(int32_t index) { return OpenSlotAt(index) ? ORVEX_ERR_NOT_READING : ORVEX_ERR_NOT_OPEN; }
