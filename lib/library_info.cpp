// The texts of the result codes, and the version.
#include "library_info.h"

#include "orvex.h"

namespace orvex {
namespace {

// The # operator quotes its argument unexpanded, so applied directly to ORVEX_VERSION_MINOR this
// would yield the macro's name, not its number.
#define ORVEX_STRINGIFY_(x) #x
// The extra call expands the argument first: ORVEX_VERSION_MINOR becomes 2, then "2".
#define ORVEX_STRINGIFY(x) ORVEX_STRINGIFY_(x)

// Adjacent literals join at compile time, so 0, 2 and 0 give "0.2.0" with no buffer to build or
// free.
constexpr const char* kVersion = ORVEX_STRINGIFY(ORVEX_VERSION_MAJOR) "." ORVEX_STRINGIFY(
    ORVEX_VERSION_MINOR) "." ORVEX_STRINGIFY(ORVEX_VERSION_PATCH);

}  // namespace

const char* ResultText(std::int32_t code) {
  switch (code) {
    case ORVEX_OK: return "success";
    case ORVEX_ERR_NO_DEVICE: return "no device attached";
    case ORVEX_ERR_INDEX: return "device index not below the number of attached devices";
    case ORVEX_ERR_WRONG_PRODUCT: return "not the expected product, or the device could not be opened";
    case ORVEX_ERR_NOT_OPEN: return "device index not open";
    case ORVEX_ERR_TRANSFER: return "a command transfer failed or timed out";
    case ORVEX_ERR_NO_MEMORY: return "not enough memory for the device record";
    case ORVEX_ERR_TIMEOUT: return "time-out: the samples did not arrive in time";
    case ORVEX_ERR_NOT_READING: return "the device index is not reading";
    case ORVEX_ERR_INVALID_ARGUMENT: return "invalid argument";
    case ORVEX_ERR_CALIBRATION: return "calibration could not measure";
    case ORVEX_ERR_BUSY: return "busy";
    case ORVEX_ERR_THREAD: return "the reader thread could not be started";
    // Positive values land here too: a successful GetAi that returns 1999000 free places would
    // read as unknown, so callers should test the sign first.
    default: return "unknown result code";
  }
}

const char* VersionText() { return kVersion; }

}  // namespace orvex
