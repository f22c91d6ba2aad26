"""Imports orvex as the environment finds it and reads one channel of a virtual device.

    read_channel.py WHERE LIBRARY_ROOT CHANNEL

Checks that the library was loaded from under LIBRARY_ROOT (a folder, or the library's own path)
and that the channel reads near its virtual input of 0.5 + 0.5 k volts; prints one line that
starts with WHERE.
"""

import os
import sys

import orvex

where, root, channel = sys.argv[1], os.path.realpath(sys.argv[2]), int(sys.argv[3])
loaded = os.path.realpath(orvex._lib._name)
assert loaded.startswith(root), "loaded %s, not from %s" % (loaded, root)
orvex.simulate(1)
with orvex.Device(0) as dev:
    dev.configure(channels=[channel], calibrate=False)
    with dev.stream():
        mean = float(dev.read(1000, timeout=2.0).mean())
expected = 0.5 + 0.5 * channel
assert abs(mean - expected) < 0.01 * expected + 0.01, "channel %d reads %.4f V" % (channel, mean)
print("%s: orvex %s from %s (library %s), channel %d %.4f V"
      % (where, orvex.library_version(), os.path.dirname(orvex.__file__), loaded, channel, mean))
