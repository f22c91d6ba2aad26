// Placeholder until retrieval lands.
#include "device_table.h"
#include "orvex.h"

using namespace orvex;

extern "C" ORVEX_API int32_t GetAi(int32_t index, int32_t, int32_t, float*, int32_t) {
  return OpenSlotAt(index) ? ORVEX_ERR_TIMEOUT : ORVEX_ERR_NOT_OPEN;
}
extern "C" ORVEX_API int64_t GetAiOverwritten(int32_t index) { return OpenSlotAt(index) ? 0 : ORVEX_ERR_NOT_OPEN; }
