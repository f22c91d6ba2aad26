"""The numbers of the C header orvex.h by name, without its ORVEX_ prefix.

``orvex.ALL_CHANNELS`` is ``ORVEX_ALL_CHANNELS``, ``orvex.ERR_TIMEOUT`` is ``ORVEX_ERR_TIMEOUT``
and so on, for code that calls the library's functions through ``ctypes`` itself.
"""

# The device: eight analog inputs; every USB device of VENDOR_ID counts, PRODUCT_ID opens.
CHANNELS = 8
VENDOR_ID = 0x04B4
PRODUCT_ID = 0x1004
MAX_DEVICES = 128
RING_SETS = 2000000

# All eight channels, as a channel selector (255) and as a channel mask (0xFF) alike.
ALL_CHANNELS = 255

# Input ranges in volts.
RANGE_10V = 10.0
RANGE_1V = 1.0
RANGE_100MV = 0.1
RANGE_10MV = 0.01

# Input signals (SetInputSignal).
SIGNAL_DC = 0
SIGNAL_CALIBRATION = 2
SIGNAL_GROUND = 3

# Reference clocks (SetClockSource).
CLOCK_EXTERNAL = 0
CLOCK_INTERNAL = 1

# Calibration source outputs (SetCaliSource).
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

__all__ = [name for name in dir() if name.isupper()]
