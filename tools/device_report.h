// `orvex list` and `orvex info N`.
#pragma once

namespace orvex::tool {

// Every counted device: index, vendor:product, bus/address (or virtual), whether it opens.
int RunList(int simulated);

// One device: what opening sets, and its calibration references as measured through the
// calibration source. Exit status 0, or 1 when the device does not open.
int RunInfo(int index, int simulated);

}  // namespace orvex::tool
