#!/usr/bin/env python3
"""Records two seconds of four channels from a virtual device and plots them (with matplotlib,
when it is installed; otherwise it prints each channel's mean and spread).

    python3 two_seconds.py [picture.png]
"""

import sys

import numpy as np

import orvex

RATE = 10000.0
CHANNELS = [0, 1, 2, 3]

orvex.simulate(1)
with orvex.Device(0) as dev:
    rate = dev.configure(channels=CHANNELS, range=orvex.RANGE_10V, rate=RATE, coupling="dc", calibrate=True)
    sets = int(round(2.0 * rate))
    with dev.stream():
        volts = dev.read(sets, timeout=5.0)
    print("recorded %d sets of %d channels at %.3f S/s, %d lost" % (sets, len(CHANNELS), rate, dev.overwritten))

try:
    import matplotlib

    matplotlib.use("Agg" if len(sys.argv) > 1 else matplotlib.get_backend())
    import matplotlib.pyplot as plt
except ImportError:
    for channel, values in zip(CHANNELS, volts):
        print("channel %d: mean %.6f V, std %.6f V" % (channel, values.mean(), values.std()))
    sys.exit(0)

seconds = np.arange(sets) / rate
for channel, values in zip(CHANNELS, volts):
    plt.plot(seconds, values, label="channel %d" % channel)
plt.xlabel("time (s)")
plt.ylabel("volts")
plt.legend()
if len(sys.argv) > 1:
    plt.savefig(sys.argv[1])
else:
    plt.show()
