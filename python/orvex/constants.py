"""The numbers of the C header orvex.h by name, without its ORVEX_ prefix.

``orvex.ALL_CHANNELS`` is ``ORVEX_ALL_CHANNELS``, ``orvex.ERR_TIMEOUT`` is ``ORVEX_ERR_TIMEOUT``
and so on, for code that calls the library's functions through ``ctypes`` itself.

Written by python/constants_from_header.py from lib/orvex.h; a test fails when the two differ.
"""

# The device: eight analog input channels (0 to 7). Every USB device of ORVEX_VENDOR_ID is
# counted; only ORVEX_PRODUCT_ID opens.
CHANNELS = 8
VENDOR_ID = 0x04B4
PRODUCT_ID = 0x1004

# Device indexes are 0 to ORVEX_MAX_DEVICES - 1.
MAX_DEVICES = 128

# The sample sets the rings of one index hold (GetAi's count is at most this).
RING_SETS = 2000000

# All eight channels: as a channel selector (SetOrvexAiRange, SetInputSignal, CalibrateAi) it is
# 255, as a channel mask (SetChanSel, GetAi) 0xFF; both are this one value. A single channel k is
# selector k, or mask bit (1 << k).
ALL_CHANNELS = 255

# Input ranges for SetOrvexAiRange, in volts (calibration has references for the first three).
RANGE_10V = 10.0
RANGE_1V = 1.0
RANGE_100MV = 0.1
RANGE_10MV = 0.01

# Input signals for SetInputSignal.
SIGNAL_DC = 0
SIGNAL_CALIBRATION = 2
SIGNAL_GROUND = 3

# Reference clocks for SetClockSource's `source`.
CLOCK_EXTERNAL = 0
CLOCK_INTERNAL = 1

# What the calibration source outputs, for SetCaliSource: the reference of one range.
CALI_SOURCE_10V = 0
CALI_SOURCE_1V = 5
CALI_SOURCE_100MV = 4

# Result codes.
OK = 0
ERR_NO_DEVICE = -1
ERR_INDEX = -2
ERR_WRONG_PRODUCT = -3
ERR_NOT_OPEN = -4
ERR_TRANSFER = -5
ERR_NO_MEMORY = -6
ERR_TIMEOUT = -7
ERR_NOT_READING = -8
ERR_INVALID_ARGUMENT = -9
ERR_CALIBRATION = -10
ERR_BUSY = -11
ERR_THREAD = -12

# The input ranges in the header's order, and those with a calibration reference (a CALI_SOURCE_ each).
RANGES = (RANGE_10V, RANGE_1V, RANGE_100MV, RANGE_10MV)
CALIBRATION_RANGES = (RANGE_10V, RANGE_1V, RANGE_100MV)

__all__ = [name for name in dir() if name.isupper()]
