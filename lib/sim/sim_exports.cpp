// Placeholder until the virtual devices land.
#include "orvex_sim.h"
#include "sim/sim_bus.h"

namespace orvex::sim {
bool SimulationActive() { return false; }
std::vector<std::shared_ptr<SimDevice>> PluggedDevices() { return {}; }
std::shared_ptr<SimDevice> DeviceByNumber(int) { return nullptr; }
}  // namespace orvex::sim

extern "C" {
ORVEX_API int32_t UseSimulatedDevices(int32_t) { return ORVEX_ERR_INVALID_ARGUMENT; }
ORVEX_API int32_t AttachSimDevice(int32_t, int32_t) { return ORVEX_ERR_INVALID_ARGUMENT; }
ORVEX_API int32_t UnplugSimDevice(int32_t) { return ORVEX_ERR_INVALID_ARGUMENT; }
ORVEX_API int32_t SetSimSignal(int32_t, int32_t, double, double, double, double) { return ORVEX_ERR_INVALID_ARGUMENT; }
ORVEX_API int32_t SetSimFrontEnd(int32_t, int32_t, double, double) { return ORVEX_ERR_INVALID_ARGUMENT; }
ORVEX_API int32_t SetSimCalReference(int32_t, float, float, float) { return ORVEX_ERR_INVALID_ARGUMENT; }
ORVEX_API int32_t SetSimPacing(int32_t, int32_t) { return ORVEX_ERR_INVALID_ARGUMENT; }
ORVEX_API int32_t SetSimCounting(int32_t, int32_t) { return ORVEX_ERR_INVALID_ARGUMENT; }
ORVEX_API int32_t GetSimCommandLog(int32_t, unsigned char*, int32_t) { return ORVEX_ERR_INVALID_ARGUMENT; }
ORVEX_API int32_t GetSimDroppedSets(int32_t) { return ORVEX_ERR_INVALID_ARGUMENT; }
}
