"""Receiving network streams of ``orvex serve`` (the wire format of docs/network.md) with pyzmq.

``subscribe(endpoint)`` gives the blocks of one remote source as :class:`orvex.Block`, in order,
with every loss told by its cause: sets lost on the serving host (``gap``), dropped by its device
(``device_dropped``) and lost on the network (``network_gap``, what repair could not bring back).
"""

import asyncio
import collections
import json
import os
import struct
import threading
import time

import numpy as np

from .block import Block

WIRE_MAJOR = 1
WIRE_MINOR = 0
WIRE_VERSION = "%d.%d" % (WIRE_MAJOR, WIRE_MINOR)

_COMMON = struct.Struct("<2sBBBBHQQ")
_BLOCK = struct.Struct("<qIIqqQQQQQ")
_VIEWER = struct.Struct("<qIIIIqQ")
_CLOCK = struct.Struct("<qqqqIIQqq")
_END = struct.Struct("<qQQ")
_LENGTHS = {b"b": 96, b"v": 64, b"c": 88, b"e": 48}
_MAX_BLOCK_SETS = 2000000
_MAX_REPAIR = 1024
_TRACKED = 65536
_SLICE = 0.1  # seconds one wait lasts at most, so that Ctrl-C is seen within 0.2 s
_MAX_MESSAGE = 64 << 20
_MAX_HELD_BYTES = 512 << 20
_FLAG_REPAIR, _FLAG_GONE = 1, 2


class NetworkError(ConnectionError):
    """The server does not answer, refused this client, speaks another major version of the wire
    format, or has no such source. The message is one line for the user."""


class Slices:
    """Viewer slices of a source: per channel the minimum and maximum of each slice of
    ``sets_per_slice`` sets; slice k covers sets k x sets_per_slice to (k + 1) x sets_per_slice - 1.

    ``minimum`` and ``maximum``: float32 (channels, count) volts. ``first_slice``, ``count``,
    ``sets_per_slice``, ``time_ns`` (the instant of the first slice's first set), ``lost_before``
    (viewer messages missed just before this one), ``source``, ``stream_id``.
    """

    __slots__ = ("minimum", "maximum", "first_slice", "count", "sets_per_slice", "time_ns", "lost_before",
                 "source", "stream_id")

    def __init__(self, values, header, lost_before, source):
        self.minimum = values[:, :, 0]
        self.maximum = values[:, :, 1]
        self.first_slice = header["first_slice"]
        self.count = header["slice_count"]
        self.sets_per_slice = header["sets_per_slice"]
        self.time_ns = header["time_ns"]
        self.lost_before = lost_before
        self.source = source
        self.stream_id = "%016x" % header["stream_id"]

    def __repr__(self):
        return "<Slices %d to %d of %d sets from %s>" % (
            self.first_slice, self.first_slice + self.count - 1, self.sets_per_slice, self.source)


# ------------------------------------------------------------------ parsing

def _channels(mask):
    return bin(mask & 0xFF).count("1")


def _parse_topic(frame):
    if len(frame) < 3 or frame[1:2] != b":" or frame[-1:] != b"\0":
        return None
    return frame[0:1], frame[2:-1].decode("ascii", "replace")


def _parse_header(frame, kind):
    """The header of a ``kind`` frame as a dict, or a text naming what is wrong; ("major", M, m)
    for a header of another major version."""
    if len(frame) < 4 or frame[0:2] != b"OX":
        return "not an Orvex header"
    if frame[2] != WIRE_MAJOR:
        return ("major", frame[2], frame[3])
    if len(frame) < 24:
        return "header too short"
    magic, major, minor, frame_kind, flags, length, stream_id, sequence = _COMMON.unpack_from(frame)
    if bytes([frame_kind]) != kind or length != len(frame) or length < _LENGTHS[kind]:
        return "header of another kind or length"
    header = {"stream_id": stream_id, "sequence": sequence, "flags": flags}
    if kind == b"b":
        fields = _BLOCK.unpack_from(frame, 24)
        names = ("first_set", "count", "channel_mask", "time_ns", "previous_end", "host_lost", "device_dropped",
                 "overwritten", "transfer_errors", "clock_steps")
        header.update(zip(names, fields))
        if flags & ~(_FLAG_REPAIR | _FLAG_GONE) or (flags & _FLAG_GONE and not flags & _FLAG_REPAIR):
            return "flags this version does not have"
        if not 0 < header["count"] <= _MAX_BLOCK_SETS or not 0 < header["channel_mask"] < 0x100:
            return "count or channel mask outside what the format allows"
        if not 0 <= header["previous_end"] <= header["first_set"] <= 1 << 62:
            return "set numbers that cannot be"
    elif kind == b"v":
        names = ("first_slice", "slice_count", "channel_mask", "sets_per_slice", "reserved", "time_ns", "host_lost")
        header.update(zip(names, _VIEWER.unpack_from(frame, 24)))
        if flags or not 0 < header["slice_count"] <= _MAX_BLOCK_SETS or not 0 < header["channel_mask"] < 0x100 \
                or not 0 < header["sets_per_slice"] <= _MAX_BLOCK_SETS or not 0 <= header["first_slice"] <= 1 << 62:
            return "viewer header outside what the format allows"
    elif kind == b"c":
        names = ("from_set", "time_ns", "estimated_error_ns", "maximum_error_ns", "kernel_state", "status",
                 "clock_steps", "last_step_ns", "last_step_size_ns")
        header.update(zip(names, _CLOCK.unpack_from(frame, 24)))
        header["synchronised"] = bool(flags & 1)
        if flags & ~1 or header["from_set"] < 0 or header["estimated_error_ns"] < 0 or header["maximum_error_ns"] < 0:
            return "clock header outside what the format allows"
    elif kind == b"e":
        header.update(zip(("end_set", "host_lost", "device_dropped"), _END.unpack_from(frame, 24)))
        header["block_messages"] = sequence
        if flags or header["end_set"] < 0:
            return "end header outside what the format allows"
    return header


def _major_of(version):
    try:
        major, minor = str(version).split(".")
        return int(major) if major.isdigit() and minor.isdigit() else None
    except ValueError:
        return None


def _json_object(frame):
    if len(frame) > 64 * 1024:
        return None
    try:
        value = json.loads(frame.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None
    return value if isinstance(value, dict) else None


# ------------------------------------------------------------------ putting messages back in order

class _Order:
    """Block messages back in sequence order, repair asked for what is missing, and after the
    repair wait what is still missing told as lost: the Python twin of the tool's BlockOrder."""

    def __init__(self, repair_wait, max_held_bytes=_MAX_HELD_BYTES):
        self.repair_wait = repair_wait
        self.max_held_bytes = max_held_bytes
        self.stream_id = None
        self.after_end = False
        self.ended_stream = None
        self.ready = collections.deque()
        self.duplicates = 0
        self.repaired = 0
        self.last_repair = None  # when the last repair answer with samples came
        self._begin(None, 0)

    def _begin(self, stream_id, first):
        self.stream_id = stream_id
        self.expected = self.seen_end = first
        self.held = {}      # sequence -> ("block", header, frame) | ("gone", header) | ("unknown", count)
        self.missing = {}   # sequence -> [noticed, ask_at, asked, asked_again]
        self.end = None
        self.held_bytes = 0
        self.last_end = 0
        self.last_host_lost = 0
        self.lost_run = 0

    def _is_held(self, sequence):
        if sequence in self.held:
            return True
        for first, entry in self.held.items():
            if entry[0] == "unknown" and first <= sequence < first + entry[1]:
                return True
        return False

    def _notice(self, up_to, now):
        if up_to <= self.seen_end:
            return
        if up_to - self.seen_end > _TRACKED:
            self.held[self.seen_end] = ("unknown", up_to - _TRACKED - self.seen_end)
            self.seen_end = up_to - _TRACKED
        for sequence in range(self.seen_end, up_to):
            if sequence not in self.held:
                self.missing[sequence] = [now, now, False, False]
        self.seen_end = up_to

    def _take(self, sequence, entry):
        if entry[0] == "block":
            self.held_bytes += len(entry[2])
        self.missing.pop(sequence, None)
        self.held[sequence] = entry

    def block(self, header, frame, now):
        if header["stream_id"] == self.ended_stream:
            self.duplicates += 1
            return
        if self.stream_id is None:
            self._begin(header["stream_id"], 0 if self.after_end else header["sequence"])
            self.after_end = False
        elif header["stream_id"] != self.stream_id:
            if header["flags"] & _FLAG_REPAIR:
                self.duplicates += 1
                return
            self._advance(None, True)
            if self.lost_run:
                self._close_lost(self.last_end, self.last_host_lost)
            self.ready.append(("new stream", header["stream_id"]))
            self._begin(header["stream_id"], 0)
        sequence = header["sequence"]
        past_end = self.end is not None and sequence >= self.end["block_messages"]
        if sequence < self.expected or past_end or self._is_held(sequence) or sequence > self.seen_end + (1 << 40):
            self.duplicates += 1
            return
        if header["flags"] & _FLAG_REPAIR:
            self.repaired += 1
            self.last_repair = now if self.last_repair is None else max(self.last_repair, now)
        self._notice(sequence, now)
        self._take(sequence, ("block", header, frame))
        self.seen_end = max(self.seen_end, sequence + 1)

    def gone(self, header):
        sequence = header["sequence"]
        if header["stream_id"] != self.stream_id or not self.expected <= sequence < self.seen_end \
                or self._is_held(sequence):
            self.duplicates += 1
            return
        self._take(sequence, ("gone", header))

    def unknown(self, stream_id, first, count):
        if stream_id != self.stream_id:
            return
        for sequence in range(first, first + count):
            if sequence in self.missing:
                self._take(sequence, ("unknown", 1))

    def busy(self, stream_id, first, count, retry, now):
        if stream_id != self.stream_id:
            return
        for sequence in range(first, first + count):
            if sequence in self.missing:
                self.missing[sequence][2] = False
                self.missing[sequence][1] = now + retry

    def end_of(self, end, reason, now):
        if end["stream_id"] == self.ended_stream:
            return
        if self.stream_id is None:
            self.ended_stream = end["stream_id"]
            self.ready.append(("end", end, reason))
            self.after_end = True
            return
        if end["stream_id"] != self.stream_id or self.end is not None or end["block_messages"] < self.expected:
            return
        self.end = dict(end, reason=reason)
        self._notice(end["block_messages"], now)

    def _waiting_since(self, noticed):
        """A missing message is waited for from when it was found missing, or from the last repair
        answer with samples if that came later (a repair still arriving is waited for)."""
        return noticed if self.last_repair is None else max(noticed, self.last_repair)

    def _close_lost(self, to_set, host_lost_at_end):
        to_set = max(to_set, self.last_end)
        span = to_set - self.last_end
        host = min(max(0, host_lost_at_end - self.last_host_lost), span)
        self.ready.append(("lost", self.last_end, to_set, host, self.lost_run))
        self.last_end, self.last_host_lost = to_set, max(host_lost_at_end, self.last_host_lost)
        self.lost_run = 0

    def _advance(self, now, force=False):
        while self.stream_id is not None:
            if self.end is not None and self.expected >= self.end["block_messages"]:
                if self.lost_run:
                    self._close_lost(self.end["end_set"], self.end["host_lost"])
                self.ready.append(("end", self.end, self.end["reason"]))
                self.ended_stream, self.stream_id, self.after_end = self.stream_id, None, True
                return
            entry = self.held.pop(self.expected, None)
            if entry is not None:
                if entry[0] == "unknown":
                    self.lost_run += entry[1]
                    self.expected += entry[1]
                    continue
                header = entry[1]
                if self.lost_run:
                    gap = header["first_set"] - header["previous_end"]
                    self._close_lost(header["previous_end"], header["host_lost"] - min(header["host_lost"], gap))
                if entry[0] == "block":
                    self.held_bytes -= len(entry[2])
                    self.ready.append(("block", header, entry[2]))
                else:
                    self.ready.append(("gone", header))
                self.last_end = header["first_set"] + header["count"]
                self.last_host_lost = header["host_lost"]
                self.expected += 1
                continue
            missing = self.missing.get(self.expected)
            if missing is not None and (force or now >= self._waiting_since(missing[0]) + self.repair_wait
                                        or self.held_bytes > self.max_held_bytes):
                del self.missing[self.expected]
                self.lost_run += 1
                self.expected += 1
                continue
            return

    def pop(self, now):
        if not self.ready:
            self._advance(now)
        return self.ready.popleft() if self.ready else None

    def asks(self, now):
        asks = []
        if self.stream_id is None:
            return asks
        for sequence in sorted(self.missing):
            noticed, ask_at, asked, asked_again = self.missing[sequence]
            first = not asked and now >= ask_at
            again = asked and not asked_again and now >= self._waiting_since(noticed) + self.repair_wait / 2
            if not (first or again):
                continue
            self.missing[sequence][2 if first else 3] = True
            if asks and asks[-1][1] + asks[-1][2] == sequence and asks[-1][2] < _MAX_REPAIR:
                asks[-1][2] += 1
            else:
                asks.append([self.stream_id, sequence, 1])
        return asks

    def next_deadline(self):
        times = []
        for noticed, ask_at, asked, asked_again in self.missing.values():
            since = self._waiting_since(noticed)
            times.append(since + self.repair_wait)
            if not asked:
                times.append(ask_at)
            elif not asked_again:
                times.append(since + self.repair_wait / 2)
        return min(times) if times else None


# ------------------------------------------------------------------ the subscription

def _parse_endpoint(endpoint):
    text = str(endpoint)
    if not text.startswith("tcp://"):
        raise ValueError("endpoint: allows tcp://HOST:PORT or tcp://HOST:PORT/SOURCE, got %r" % (endpoint,))
    rest = text[len("tcp://"):]
    if rest.startswith("["):
        close = rest.find("]")
        host, rest = rest[1:close], rest[close + 1:]
        if close < 0 or not rest.startswith(":"):
            raise ValueError("endpoint: an IPv6 address in brackets, as tcp://[::1]:5710, got %r" % (endpoint,))
        rest = rest[1:]
    else:
        host, _, rest = rest.partition(":")
    port_text, _, source = rest.partition("/")
    if not host or not port_text.isdigit() or not 0 < int(port_text) < 65536:
        raise ValueError("endpoint: allows tcp://HOST:PORT or tcp://HOST:PORT/SOURCE, got %r" % (endpoint,))
    return host, int(port_text), source or None


class Subscription:
    """The blocks (or viewer slices) of one source of a server, in order; made by
    :func:`subscribe`. Iterate it, or ``async for`` it under asyncio; ``close()`` (or a ``with``
    block) ends it.

    ``source``, ``hello`` (the server's hello answer, a dict), ``description`` (the source's
    latest description, a dict: channels, rates, calibration, device, clock...), ``clock`` (the
    latest clock state of the serving host, a dict, or None), ``ended`` (the server ended the
    stream: iteration stops), ``figures`` (counts: malformed messages dropped, repair requests,
    messages repaired, network losses).
    """

    def __init__(self, endpoint, source=None, viewer=False, repair_wait=2.0, key=None, server_key=None,
                 timeout=3.0):
        import zmq

        self._zmq = zmq
        host, port, named = _parse_endpoint(endpoint)
        self.endpoint = "tcp://%s:%d" % ("[%s]" % host if ":" in host else host, port)
        self._host = host
        self.viewer = bool(viewer)
        self.repair_wait = float(repair_wait)
        self.timeout = float(timeout)
        self._context = zmq.Context()
        self._closed = False
        self._lock = threading.Lock()  # one wait at a time: sockets are not shared between threads
        self._pending = None  # what a cancelled asynchronous wait received
        self._order = _Order(self.repair_wait)
        self._immediate = collections.deque()
        self._previous = None  # (end, host_lost, device_dropped, stream) of the last block handed out
        self._network_since = 0
        self._next_viewer = None
        self.figures = {"malformed": 0, "repair_requests": 0, "repaired": 0, "duplicates": 0,
                        "network_lost_messages": 0, "network_lost_sets": 0, "viewer_lost_messages": 0}
        self.description = None
        self.clock = None
        self.ended = False
        try:
            self._keys = self._load_keys(key, server_key)
            self._requests = self._socket(zmq.DEALER)
            self._requests_monitor = self._requests.get_monitor_socket(self._client_events())
            self._requests.connect(self.endpoint)
            self.hello = self._greet()
            self.source = self._choose(named if source is None else source)
            self._blocks = self._socket(zmq.SUB)
            self._blocks.setsockopt(zmq.RCVHWM, 64)  # about a second; the server's window has the rest
            for kind in ("v" if self.viewer else "b", "c", "d", "e"):
                self._blocks.setsockopt(zmq.SUBSCRIBE, self._topic(kind))
            self._blocks_monitor = self._blocks.get_monitor_socket(self._client_events())
            self._blocks.connect("tcp://%s:%d" % ("[%s]" % host if ":" in host else host, self.hello["publish_port"]))
            self._await_admission()
            self._request({"request": "describe", "source": self.source})
            self._last_blocks_message = self._last_describe = time.monotonic()
            self._poller = zmq.Poller()
            for sock in (self._blocks, self._requests, self._blocks_monitor, self._requests_monitor):
                self._poller.register(sock, zmq.POLLIN)
        except BaseException:
            self.close()
            raise

    # -- setting up

    def _client_events(self):
        zmq = self._zmq
        return (zmq.EVENT_HANDSHAKE_SUCCEEDED | zmq.EVENT_HANDSHAKE_FAILED_AUTH | zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL
                | zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL | zmq.EVENT_DISCONNECTED)

    @staticmethod
    def _load_keys(key, server_key):
        if key is None and server_key is None:
            return None
        if key is None or server_key is None:
            raise ValueError("key and server_key: give both (this client's .key_secret, the server's .key) or neither")
        import zmq.auth

        public, secret = zmq.auth.load_certificate(os.fspath(key))
        if secret is None:
            raise ValueError("key: %s holds no secret key (give the .key_secret file of orvex keygen)" % (key,))
        server_public, _ = zmq.auth.load_certificate(os.fspath(server_key))
        return public, secret, server_public

    def _socket(self, kind):
        zmq = self._zmq
        sock = self._context.socket(kind)
        sock.setsockopt(zmq.LINGER, 0)
        sock.setsockopt(zmq.MAXMSGSIZE, _MAX_MESSAGE)
        sock.setsockopt(zmq.HEARTBEAT_IVL, 1000)
        sock.setsockopt(zmq.HEARTBEAT_TIMEOUT, 5000)
        if ":" in self._host:
            sock.setsockopt(zmq.IPV6, 1)
        if self._keys is not None:
            public, secret, server_public = self._keys
            sock.curve_publickey, sock.curve_secretkey, sock.curve_serverkey = public, secret, server_public
        return sock

    def _topic(self, kind, source=None):
        return kind.encode() + b":" + (self.source if source is None else source).encode() + b"\0"

    def _refusal(self, event, value):
        zmq = self._zmq
        if event == zmq.EVENT_HANDSHAKE_FAILED_AUTH:
            if value == 400:
                return "%s: the server refused this client's key (it is not among the allowed keys)" % self.endpoint
            if value == 500:
                return "%s: the server refused the connection: it has as many subscribers as it takes" % self.endpoint
            return "%s: the server refused the connection (status %d)" % (self.endpoint, value)
        if self._keys is not None:
            return ("%s: the secure handshake failed: the server does not use CURVE, or its key is not the one "
                    "given (server_key)" % self.endpoint)
        return "%s: the handshake failed: the server asks for CURVE keys (key and server_key)" % self.endpoint

    def _check_monitor(self, monitor):
        """Raises NetworkError for a refused handshake; True when one succeeded."""
        from zmq.utils.monitor import recv_monitor_message

        zmq = self._zmq
        admitted = False
        while monitor.poll(0):
            message = recv_monitor_message(monitor)
            event = message["event"]
            if event == zmq.EVENT_HANDSHAKE_SUCCEEDED:
                admitted = True
            elif event in (zmq.EVENT_HANDSHAKE_FAILED_AUTH, zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL,
                           zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL):
                raise NetworkError(self._refusal(event, message["value"]))
        return admitted

    def _other_major(self, version):
        return "%s speaks the Orvex wire format %s; this program reads %d.x" % (self.endpoint, version, WIRE_MAJOR)

    def _greet(self):
        self._request({"request": "hello", "wire_version": WIRE_VERSION})
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            self._check_monitor(self._requests_monitor)
            if not self._requests.poll(min(_SLICE, max(0.0, deadline - time.monotonic())) * 1000):
                continue
            frames = self._requests.recv_multipart()
            if len(frames) != 2 or _parse_topic(frames[0]) != (b"h", ""):
                continue
            hello = _json_object(frames[1])
            if hello is None or not isinstance(hello.get("wire_version"), str):
                raise NetworkError("%s answered hello with JSON that does not fit" % self.endpoint)
            if _major_of(hello["wire_version"]) != WIRE_MAJOR:
                raise NetworkError(self._other_major(hello["wire_version"]))
            if not isinstance(hello.get("sources"), list) or not isinstance(hello.get("publish_port"), int):
                raise NetworkError("%s answered hello with JSON that does not fit" % self.endpoint)
            return hello
        raise NetworkError("no answer from %s within %g s: is `orvex serve` running there, and is this its "
                           "requests port (the first it prints)?" % (self.endpoint, self.timeout))

    def _choose(self, source):
        names = [s.get("source") for s in self.hello["sources"] if isinstance(s, dict)]
        if source is not None:
            if source not in names:
                raise NetworkError("%s has no source %s (it has %s)" % (self.endpoint, source,
                                                                       ", ".join(names) or "none yet"))
            return source
        if len(names) == 1:
            return names[0]
        if not names:
            raise NetworkError("%s serves no source yet" % self.endpoint)
        raise NetworkError("%s serves several sources: name one as %s/SOURCE (%s)" % (
            self.endpoint, self.endpoint, ", ".join(names)))

    def _await_admission(self):
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            if self._blocks_monitor.poll(min(_SLICE, max(0.0, deadline - time.monotonic())) * 1000) \
                    and self._check_monitor(self._blocks_monitor):
                return
        raise NetworkError("no connection to the blocks port %d of %s within %g s" % (
            self.hello["publish_port"], self.endpoint, self.timeout))

    def _request(self, request):
        try:
            self._requests.send(json.dumps(request).encode(), self._zmq.NOBLOCK)
            return True
        except self._zmq.Again:
            return False

    # -- taking messages

    def _take_blocks(self, now):
        zmq = self._zmq
        for _ in range(64):
            try:
                frames = self._blocks.recv_multipart(zmq.NOBLOCK, copy=False)
            except zmq.Again:
                return
            self._last_blocks_message = now
            self._take(frames, now, from_requests=False)

    def _take_requests(self, now):
        zmq = self._zmq
        for _ in range(64):
            try:
                frames = self._requests.recv_multipart(zmq.NOBLOCK, copy=False)
            except zmq.Again:
                return
            self._take(frames, now, from_requests=True)

    def _malformed(self):
        self.figures["malformed"] += 1

    def _take(self, frames, now, from_requests):
        topic = _parse_topic(frames[0].bytes) if frames else None
        if topic is None or topic[1] not in (self.source, ""):
            return self._malformed()
        kind = topic[0]
        if kind in _LENGTHS:
            if len(frames) < 2:
                return self._malformed()
            header = _parse_header(frames[1].bytes, kind)
            if isinstance(header, tuple):
                raise NetworkError(self._other_major("%d.%d" % header[1:]))
            if isinstance(header, str):
                return self._malformed()
            return self._take_header(kind, header, frames, now, from_requests)
        if kind in (b"d", b"r", b"x", b"h"):
            obj = _json_object(frames[1].bytes) if len(frames) == 2 else None
            if obj is None:
                return self._malformed()
            if kind == b"d":
                return self._take_description(obj, now)
            if kind == b"r":
                return self._take_repair_done(obj)
            if kind == b"x":
                return self._take_error(obj, now)
            return None
        return self._malformed()

    def _take_header(self, kind, header, frames, now, from_requests):
        if kind == b"b":
            repair = bool(header["flags"] & _FLAG_REPAIR)
            gone = bool(header["flags"] & _FLAG_GONE)
            if repair != from_requests or len(frames) != (2 if gone else 3):
                return self._malformed()
            if gone:
                return self._order.gone(header)
            size = 4 * header["count"] * _channels(header["channel_mask"])
            if len(frames[2]) != size:
                return self._malformed()
            return self._order.block(header, frames[2], now)
        if kind == b"v":
            if not self.viewer or len(frames) != 3:
                return self._malformed()
            channels = _channels(header["channel_mask"])
            if len(frames[2]) != 8 * channels * header["slice_count"]:
                return self._malformed()
            lost = 0
            if self._next_viewer is not None and header["sequence"] > self._next_viewer:
                lost = header["sequence"] - self._next_viewer
                self.figures["viewer_lost_messages"] += lost
            self._next_viewer = header["sequence"] + 1
            values = np.frombuffer(frames[2].buffer, "<f4").reshape(channels, header["slice_count"], 2)
            return self._immediate.append(Slices(values, header, lost, self.source))
        if kind == b"c":
            self.clock = header
            return None
        if kind == b"e":
            if len(frames) != 3 or len(frames[2]) > 1024:
                return self._malformed()
            reason = frames[2].bytes.decode("utf-8", "replace")
            if self.viewer:
                self.ended = True
                return None
            return self._order.end_of(header, reason, now)
        return None

    def _take_description(self, obj, now):
        version = obj.get("wire_version")
        if _major_of(version) != WIRE_MAJOR:
            if isinstance(version, str) and _major_of(version) is not None:
                raise NetworkError(self._other_major(version))
            return self._malformed()
        if obj.get("source") != self.source or not isinstance(obj.get("channels"), list):
            return self._malformed()
        self.description = obj
        end = obj.get("end")
        if isinstance(end, dict) and not self.viewer:
            try:
                header = {"stream_id": int(obj["stream_id"], 16), "block_messages": int(end["block_messages"]),
                          "end_set": int(end["end_set"]), "host_lost": int(end["host_lost"]),
                          "device_dropped": int(end["device_dropped"])}
            except (KeyError, TypeError, ValueError):
                return self._malformed()
            self._order.end_of(header, str(end.get("reason", "")), now)
        elif isinstance(end, dict):
            self.ended = True
        return None

    def _take_repair_done(self, obj):
        try:
            stream_id, first, count = int(obj["stream_id"], 16), int(obj["first_sequence"]), int(obj["count"])
        except (KeyError, TypeError, ValueError):
            return self._malformed()
        if 0 <= count <= _MAX_REPAIR and obj.get("source") == self.source:
            self._order.unknown(stream_id, first, count)
        return None

    def _take_error(self, obj, now):
        if obj.get("source") != self.source or not isinstance(obj.get("stream_id"), str):
            return None
        try:
            stream_id, first, count = int(obj["stream_id"], 16), int(obj["first_sequence"]), int(obj["count"])
        except (KeyError, TypeError, ValueError):
            return None
        if not 0 <= count <= _MAX_REPAIR:
            return None
        if obj.get("error") == "busy":
            retry = obj.get("retry_ms", 250)
            self._order.busy(stream_id, first, count, (retry if isinstance(retry, int) else 250) / 1000.0, now)
        else:
            self._order.unknown(stream_id, first, count)
        return None

    # -- handing out

    def _block_of(self, header, frame):
        channels = _channels(header["channel_mask"])
        data = np.frombuffer(frame.buffer, "<f4").reshape(channels, header["count"])  # a view, no copy
        stream = "%016x" % header["stream_id"]
        if self._previous is None or self._previous[3] != stream:
            # From the start of the stream when it is its first message; joined later, from the
            # gap just before it.
            starts = header["sequence"] == 0
            gap = header["host_lost"] if starts else header["first_set"] - header["previous_end"]
            dropped = header["device_dropped"] if starts else 0
        else:
            gap = header["host_lost"] - self._previous[1]
            dropped = header["device_dropped"] - self._previous[2]
        block = Block(data, header["first_set"], header["time_ns"], gap, max(0, dropped), self.source,
                      self._network_since, stream)
        self._previous = (header["first_set"] + header["count"], header["host_lost"], header["device_dropped"], stream)
        self._network_since = 0
        return block

    def _hand_out(self, item):
        """A Block for an ordered item, or None for one that only updates the books."""
        kind = item[0]
        if kind == "block":
            return self._block_of(item[1], item[2])
        if kind == "gone":
            header = item[1]
            self._network_since += header["count"]
            self.figures["network_lost_messages"] += 1
            self.figures["network_lost_sets"] += header["count"]
            return None
        if kind == "lost":
            _, from_set, to_set, host, messages = item
            self._network_since += to_set - from_set - host
            self.figures["network_lost_messages"] += messages
            self.figures["network_lost_sets"] += to_set - from_set - host
            return None
        if kind == "new stream":
            self._previous = None
            self._network_since = 0
            return None
        if kind == "end":
            self.ended = True
            return None
        return None

    def _next(self, timeout, cancelled=None):
        """The next Block (or Slices), waiting up to ``timeout`` seconds (None: no limit) in slices;
        None when the time is up, the stream ended, or ``cancelled()`` turned true."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            now = time.monotonic()
            if self._immediate:
                return self._immediate.popleft()
            item = self._order.pop(now)
            while item is not None:
                handed = self._hand_out(item)
                if handed is not None:
                    return handed
                item = self._order.pop(now)
            if self.ended:
                return None
            if not self.viewer:
                for stream_id, first, count in self._order.asks(now):
                    if self._request({"request": "repair", "source": self.source, "stream_id": "%016x" % stream_id,
                                      "first_sequence": first, "count": count}):
                        self.figures["repair_requests"] += 1
            if now - self._last_blocks_message > 1.0 and now - self._last_describe > 1.0:
                self._request({"request": "describe", "source": self.source})
                self._last_describe = now
            if (deadline is not None and now >= deadline) or (cancelled is not None and cancelled()):
                return None
            wait = _SLICE if deadline is None else min(_SLICE, deadline - now)
            next_due = self._order.next_deadline()
            if next_due is not None:
                wait = min(wait, max(0.0, next_due - now) + 0.001)
            ready = dict(self._poller.poll(max(0.0, wait) * 1000))
            arrived = time.monotonic()
            if self._blocks_monitor in ready:
                self._check_monitor(self._blocks_monitor)
            if self._requests_monitor in ready:
                self._check_monitor(self._requests_monitor)
            if self._blocks in ready:
                self._take_blocks(arrived)
            if self._requests in ready:
                self._take_requests(arrived)

    def next_block(self, timeout=None):
        """The next Block (or Slices, for a viewer), waiting up to ``timeout`` seconds (None: no
        limit). Returns None once the server has ended the stream; raises TimeoutError when the
        time is up, NetworkError when the server turns this client away. Ctrl-C raises
        KeyboardInterrupt within 0.2 s."""
        if self._closed:
            raise ValueError("subscription is closed")
        with self._lock:
            if self._pending is not None:
                pending, self._pending = self._pending, None
                return pending
            got = self._next(timeout)
        self.figures["repaired"] = self._order.repaired
        self.figures["duplicates"] = self._order.duplicates
        if got is None and not self.ended:
            raise TimeoutError("no block from %s of %s within %g s" % (self.source, self.endpoint, timeout))
        return got

    def __iter__(self):
        while True:
            block = self.next_block()
            if block is None:
                return
            yield block

    async def _ablocks(self):
        loop = asyncio.get_running_loop()
        while True:
            cancelled = threading.Event()

            def wait():
                with self._lock:
                    if self._pending is not None:
                        pending, self._pending = self._pending, None
                        return pending
                    return self._next(None, cancelled.is_set)

            work = loop.run_in_executor(None, wait)
            try:
                block = await asyncio.shield(work)
            except asyncio.CancelledError:
                cancelled.set()
                while not work.done():
                    try:
                        await asyncio.wait({work})
                    except asyncio.CancelledError:
                        continue
                if not work.cancelled() and work.exception() is None and work.result() is not None:
                    self._pending = work.result()  # kept for the next wait
                raise
            if block is None:
                return
            yield block

    def __aiter__(self):
        if self._closed:
            raise ValueError("subscription is closed")
        return self._ablocks()

    def close(self):
        """Closes the sockets. Twice does nothing."""
        if self._closed:
            return
        self._closed = True
        for name in ("_blocks_monitor", "_requests_monitor", "_blocks", "_requests"):
            sock = getattr(self, name, None)
            if sock is not None:
                sock.close(linger=0)
        self._context.term()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def subscribe(endpoint, source=None, *, viewer=False, repair_wait=2.0, key=None, server_key=None, timeout=3.0):
    """Subscribes to one source of the server at ``endpoint`` (``tcp://HOST:PORT``, optionally
    ``/SOURCE``; the server's only source when none is named) and returns a :class:`Subscription`
    to iterate (or ``async for``) over its blocks.

    ``viewer=True`` takes the viewer slices (:class:`Slices`) instead, never repaired.
    ``repair_wait``: seconds a missed message is waited for before it counts as lost on the
    network. ``key`` (this client's ``.key_secret`` file) and ``server_key`` (the server's
    ``.key``) for a server with CURVE. ``timeout``: seconds the server may take to answer and to
    let the subscription in. Raises NetworkError (one line) when it does not answer, refuses
    this client, speaks another major version of the wire format or has no such source.
    Needs pyzmq (Debian's python3-zmq).
    """
    try:
        import zmq  # noqa: F401
    except ImportError as error:
        raise ModuleNotFoundError("orvex.subscribe needs pyzmq: the Debian package python3-zmq "
                                  "(or pip install pyzmq)") from error
    return Subscription(endpoint, source, viewer, repair_wait, key, server_key, timeout)
