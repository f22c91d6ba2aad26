"""A Python recorder for the end-to-end tests: subscribes to ENDPOINT for SECONDS (or until the
stream ends) and writes what it got to OUT as JSON: per stream, the blocks' places and whether
each block's values are its counting device's set numbers, and the losses by cause.

    python_recorder.py ENDPOINT SECONDS OUT [viewer]
"""

import json
import sys
import time

import numpy as np

import orvex

COUNTING_SCALE = 10.0 / 8388607


def main():
    endpoint, seconds, out = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    viewer = len(sys.argv) > 4 and sys.argv[4] == "viewer"
    streams = []
    deadline = time.monotonic() + seconds
    with orvex.subscribe(endpoint, viewer=viewer) as sub:
        print("subscribed", flush=True)
        while time.monotonic() < deadline:
            try:
                item = sub.next_block(max(0.01, min(0.5, deadline - time.monotonic())))
            except TimeoutError:
                continue
            if item is None:
                break
            if not streams or streams[-1]["stream_id"] != item.stream_id:
                streams.append({"stream_id": item.stream_id, "items": 0, "first": None, "end": None,
                                "host": 0, "device": 0, "network": 0, "holes": 0, "values_right": True})
            stream = streams[-1]
            stream["items"] += 1
            if viewer:
                codes = np.round(item.minimum.astype(np.float64) / COUNTING_SCALE).astype(np.int64)
                expected = (item.first_slice + np.arange(item.count)) * item.sets_per_slice % (1 << 23)
                stream["values_right"] &= bool((codes == expected).all())
                continue
            codes = np.round(item.data.astype(np.float64) / COUNTING_SCALE).astype(np.int64)
            # Without device drops, a counting device's set n reads n (modulo 2^23).
            expected = (item.first_set + np.arange(item.data.shape[1])) % (1 << 23)
            stream["values_right"] &= bool((codes == expected).all())
            if stream["first"] is None:
                stream["first"] = item.first_set
            elif item.first_set != stream["end"] + item.gap + item.network_gap:
                stream["holes"] += 1
            stream["host"] += item.gap
            stream["device"] += item.device_dropped
            stream["network"] += item.network_gap
            stream["end"] = item.first_set + item.data.shape[1]
        figures = dict(sub.figures)
    with open(out, "w") as file:
        json.dump({"streams": streams, "figures": figures, "ended": sub.ended}, file)


if __name__ == "__main__":
    main()
