"""The viewer's access to a recording: its facts, and its samples in volts read in pieces.

HDF5, raw and WAV files are read lazily (raw and WAV memory-mapped, HDF5 chunk by chunk, the
compressed chunks inflated on several threads), so that a file of gigabytes is never held in
memory. CSV and FLAC cannot be read from the middle cheaply; they are read whole through
:func:`orvex.load`, up to the sizes below.
"""

import collections
import dataclasses
import json
import math
import mmap
import os
import re
import struct
import zlib
from concurrent.futures import ThreadPoolExecutor
from typing import NamedTuple, Optional

import numpy as np

# Formats read whole, and the largest file the viewer reads whole.
WHOLE_FILE_LIMITS = {"csv": 64 << 20, "flac": 256 << 20}
PIECE_SETS = 1 << 17  # the sets of a piece of a pass over a file (4 MiB of eight channels)

FULL_SCALE_CODE = 8388607  # the largest 24-bit code, full scale of a range
CAUSES = ("host", "device", "network")  # the gap causes in the order of their codes
UNKNOWN_CAUSE = "unknown"  # a gap found from a file's empty rows, which do not say why

_SIGNATURES = ((b"\x89HDF\r\n\x1a\n", "hdf5"), (b"RIFF", "wav"), (b"RF64", "wav"), (b"fLaC", "flac"),
               (b"time_s,", "csv"), (b"#", "csv"))
_EXTENSIONS = {".h5": "hdf5", ".hdf5": "hdf5", ".wav": "wav", ".flac": "flac", ".raw": "raw", ".f32": "raw",
               ".bin": "raw", ".csv": "csv"}
# The comment the tool writes into WAV and FLAC files: "sample rate 50000.000000 S/s; channels
# 0,3; range 10 V; coupling dc; ...", with ranges that differ "ranges 10,0.1 V".
_SOUND_COMMENT = re.compile(r"sample rate (?P<rate>[0-9.]+) S/s; channels (?P<channels>[0-9,-]+); "
                            r"(?:range (?P<range>[0-9.]+)|ranges (?P<ranges>[0-9.,]+)) V; coupling (?P<coupling>\w+)")


class RecordingError(Exception):
    """A file the viewer cannot show, said in one line."""


class ViewGap(NamedTuple):
    first_set: int
    length: int
    estimated: bool
    cause: str  # one of CAUSES


@dataclasses.dataclass
class Facts:
    """What a recording says about itself, with the defaults of files that do not say it."""

    path: str
    format: str
    channels: tuple
    sets: int
    format_version: int = 1
    sample_rate: Optional[float] = None
    requested_rate: Optional[float] = None
    start_time: Optional[str] = None
    start_time_ns: Optional[int] = None
    ranges: tuple = ()  # volts per column, None where unknown
    coupling: Optional[str] = None
    calibration: Optional[np.ndarray] = None  # (columns, 2): gain, offset
    names: tuple = ()
    units: tuple = ()
    scales: tuple = ()  # (factor, offset) per column: value in the unit = volts x factor + offset
    clipped: Optional[tuple] = None  # clipped samples per column; None: the file does not count them
    first_clipped: Optional[tuple] = None  # the first clipped set per column, None for none
    gaps: Optional[tuple] = None  # ViewGap per run of lost sets; None: unknown
    gaps_from_rows: bool = False  # the gaps are the file's empty rows (it does not list them)
    device: Optional[str] = None
    complete: Optional[bool] = None
    end: Optional[str] = None
    meta: dict = dataclasses.field(default_factory=dict)
    comment: Optional[str] = None

    def finish(self):
        """Fills in the per-column defaults: names chN, unit V, scale 1, 0."""
        count = len(self.channels)
        self.names = _per_column(self.names, count, ["ch%d" % c for c in self.channels])
        self.units = _per_column(self.units, count, ["V"] * count)
        self.scales = tuple(_scale_pair(s) for s in _per_column(self.scales, count, [(1.0, 0.0)] * count))
        self.ranges = _per_column(self.ranges, count, [None] * count)
        if self.clipped is not None and len(self.clipped) != count:
            self.clipped = None
        if self.first_clipped is not None and len(self.first_clipped) != count:
            self.first_clipped = None
        return self

    def full_scale(self, column):
        """(low, high): the volts the smallest and largest code decode to on a column, as the
        decoder computes them (code / 8388607 x range x gain + offset, in single precision), and
        as the file can hold them (FLAC stores at most full scale); None where the range is not
        known."""
        range_volts = self.ranges[column]
        if not range_volts:
            return None
        gain, offset = (1.0, 0.0)
        if self.calibration is not None and np.all(np.isfinite(self.calibration[column])):
            gain, offset = self.calibration[column]
        f32 = np.float32
        step = f32(1.0) / f32(FULL_SCALE_CODE)
        levels = [f32(f32(f32(f32(code) * step) * f32(range_volts)) * f32(gain)) + f32(offset)
                  for code in (-FULL_SCALE_CODE - 1, FULL_SCALE_CODE)]
        low, high = sorted(float(v) for v in levels)
        if self.format == "flac":  # codes past full scale are stored at full scale
            low, high = max(low, -range_volts * (FULL_SCALE_CODE + 1) / FULL_SCALE_CODE), min(high, range_volts)
        return low, high


def _per_column(values, count, default):
    values = list(values) if values is not None else []
    if len(values) != count:
        return tuple(default)
    return tuple(default[i] if v is None else v for i, v in enumerate(values))


def _scale_pair(pair):
    try:
        factor, offset = (float(v) for v in pair)
    except (TypeError, ValueError):
        return 1.0, 0.0
    return (factor, offset) if math.isfinite(factor) and factor != 0 and math.isfinite(offset) else (1.0, 0.0)


def _number(value):
    try:
        return None if value is None else float(value)
    except (TypeError, ValueError):
        return None


def _text(value):
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, np.ndarray) and value.ndim == 0:
        return _text(value.item())
    return None if value is None else str(value)


def _texts(value):
    if value is None:
        return None
    if isinstance(value, (str, bytes)):
        return [_text(v) for v in _text(value).split(",")]
    return [_text(v) for v in value]


def _gap(first, length, estimated, cause=None):
    # Files without a cause: an estimated gap is the device's, an exact one the host's.
    if cause not in CAUSES:
        cause = "device" if estimated else "host"
    return ViewGap(int(first), int(length), bool(estimated), cause)


def _optional_ints(values):
    if values is None:
        return None
    return tuple(None if v is None or int(v) < 0 else int(v) for v in values)


def format_of(path, format=None):
    """The format of a file, as orvex.load finds it: its signature, its extension, a side file."""
    if format is not None:
        return format
    with open(path, "rb") as file:
        start = file.read(8)
    for signature, kind in _SIGNATURES:
        if start.startswith(signature):
            return kind
    kind = _EXTENSIONS.get(os.path.splitext(path)[1].lower())
    if kind is not None:
        return kind
    if os.path.exists(path + ".json"):
        return "raw"
    raise RecordingError("%s: not a recording of orvex acquire (no HDF5, WAV, FLAC or CSV signature, no side "
                         "file); --format says what it holds" % path)


def open_recording(path, format=None):
    """The recording at ``path`` as a source the viewer reads."""
    path = os.fspath(path)
    try:
        kind = format_of(path, format)
        if kind in WHOLE_FILE_LIMITS:
            return _open_whole(path, kind)
        return _OPENERS[kind](path)
    except FileNotFoundError as error:
        raise RecordingError("%s: %s" % (error.filename or path, error.strerror or error)) from None
    except IsADirectoryError:
        raise RecordingError("%s: is a folder, not a recording" % path) from None
    except PermissionError as error:
        raise RecordingError("%s: %s" % (path, error.strerror)) from None


def _workers():
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count() or 1
    return max(1, min(8, cores))


class Source:
    """A recording's samples in volts (float32, one column per channel, NaN in the rows of a
    gap), read in pieces."""

    piece_sets = PIECE_SETS

    def __init__(self, facts):
        self.facts = facts.finish()
        self._zero_filled = facts.format in ("wav",) and facts.gaps  # gaps hold 0, not NaN

    @property
    def sets(self):
        return self.facts.sets

    def read(self, first, count):
        """Sets ``first`` to ``first + count - 1`` (cut to the recording) as a float32 array."""
        first = max(0, min(int(first), self.sets))
        count = max(0, min(int(count), self.sets - first))
        return self._mark_gaps(first, self._read(first, count))

    def map_pieces(self, function, first=0, count=None):
        """``function(start, samples)`` on every piece of sets ``first`` to ``first + count - 1``
        in order, on several threads where the format allows; returns the list of results."""
        count = self.sets - first if count is None else count
        starts = range(first, first + count, self.piece_sets)
        end = first + count

        def one(start):
            count = min(self.piece_sets, end - start)
            result = function(start, self.read(start, count))
            self._done_with(start, count)
            return result

        if len(starts) <= 1:
            return [one(start) for start in starts]
        with ThreadPoolExecutor(_workers()) as pool:
            return list(pool.map(one, starts))

    def _done_with(self, first, count):
        """A pass has used these sets: a mapped file gives their pages back."""

    def _mark_gaps(self, first, samples):
        if not self._zero_filled:
            return samples
        end = first + len(samples)
        copied = False
        for gap in self.facts.gaps:
            low, high = max(gap.first_set, first), min(gap.first_set + gap.length, end)
            if low < high:
                if not copied:
                    samples, copied = np.array(samples, np.float32), True
                samples[low - first:high - first] = np.nan
        return samples

    def close(self):
        pass


class _MappedFile:
    """A file mapped into memory for reading. A pass over it gives back the pages it is done
    with (they stay in the page cache), so that the process does not grow by the file's size."""

    def __init__(self, path):
        with open(path, "rb") as file:
            self.size = os.fstat(file.fileno()).st_size
            self.buffer = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) if self.size else b""

    def array(self, offset, dtype, shape):
        dtype = np.dtype(dtype)
        count = int(np.prod(shape))
        if count == 0:
            return np.empty(shape, dtype)
        return np.frombuffer(self.buffer, dtype, count=count, offset=offset).reshape(shape)

    def release(self, offset, length):
        if not self.size or not hasattr(mmap, "MADV_DONTNEED"):
            return
        start = offset - offset % mmap.PAGESIZE  # whole pages; a neighbour's share comes back when read
        end = min(self.size, offset + length)
        if end > start:
            self.buffer.madvise(mmap.MADV_DONTNEED, start, end - start)


class _ArraySource(Source):
    """Samples held whole in memory (CSV, FLAC), or mapped from the file (raw, WAV) with a
    scale."""

    def __init__(self, facts, samples, scale=1.0, mapped=None, offset=0):
        super().__init__(facts)
        self._samples, self._scale = samples, scale
        self._mapped, self._offset = mapped, offset

    def _done_with(self, first, count):
        if self._mapped is not None:
            row = self._samples.shape[1] * 4
            self._mapped.release(self._offset + first * row, count * row)

    def _read(self, first, count):
        piece = self._samples[first:first + count]
        if np.all(np.asarray(self._scale) == 1.0):
            return piece
        return np.multiply(piece, np.asarray(self._scale, np.float32), dtype=np.float32)

    def close(self):
        self._samples = self._mapped = None


# ---- facts from a side file, HDF5 attributes, a Recording ----------------------------------


def _side_file(path, required):
    side_path = path + ".json"
    try:
        with open(side_path, encoding="utf-8") as file:
            side = json.load(file)
    except FileNotFoundError:
        if required:
            raise RecordingError("%s: a raw file needs its side file %s, which says its channels and rate"
                                 % (path, side_path)) from None
        return None
    except (ValueError, UnicodeDecodeError) as error:
        raise RecordingError("%s: not a side file of orvex acquire (%s)" % (side_path, error)) from None
    if not isinstance(side, dict) or not isinstance(side.get("channels"), list) or "scale" not in side:
        raise RecordingError("%s: not a side file of orvex acquire (no channels or scale)" % side_path)
    return side


def _facts_from_side(path, kind, side, sets):
    calibration = side.get("calibration") or {}
    count = len(side["channels"])
    gains, offsets = calibration.get("gain") or [1] * count, calibration.get("offset") or [0] * count
    table = np.array([[np.nan if v is None else v for v in pair] for pair in zip(gains, offsets)],
                     np.float64).reshape(-1, 2)
    ranges = side.get("ranges_volts") or [side.get("range_volts")] * count
    meta = side.get("meta")
    return Facts(
        path=path, format=kind, channels=tuple(int(c) for c in side["channels"]), sets=sets,
        format_version=int(side.get("format_version") or 1),
        sample_rate=_number(side.get("sample_rate")), requested_rate=_number(side.get("requested_rate")),
        start_time=side.get("start_time"), start_time_ns=side.get("start_time_ns"),
        ranges=tuple(_number(r) for r in ranges), coupling=side.get("coupling"),
        calibration=table if len(table) == count else None,
        names=side.get("names"), units=side.get("units"), scales=side.get("scales"),
        clipped=None if side.get("clipped_samples") is None else tuple(int(v) for v in side["clipped_samples"]),
        first_clipped=_optional_ints(side.get("first_clipped_set")),
        gaps=tuple(_gap(g["first_set"], g["length"], g.get("estimated"), g.get("cause"))
                   for g in side.get("gaps", [])),
        device=side.get("device"), complete=side.get("complete"), end=side.get("end"),
        meta=dict(meta) if isinstance(meta, dict) else {}, comment=side.get("comment"))


def _facts_from_comment(path, kind, comment, sets, channel_count):
    found = _SOUND_COMMENT.search(comment or "")
    if found is None:
        raise RecordingError("%s: its side file %s.json is missing and the file's comment does not say its range, "
                             "so its samples cannot be shown in volts" % (path, path))
    channels = []
    for item in found["channels"].split(","):
        low, _, high = item.partition("-")
        channels.extend(range(int(low), int(high or low) + 1))
    if len(channels) != channel_count:
        raise RecordingError("%s holds %d channels, its comment names %d" % (path, channel_count, len(channels)))
    ranges = ((float(found["range"]),) * len(channels) if found["range"]
              else tuple(float(v) for v in found["ranges"].split(",")))
    if len(ranges) != len(channels):
        raise RecordingError("%s: its comment names %d ranges for %d channels" % (path, len(ranges), len(channels)))
    return Facts(path=path, format=kind, channels=tuple(channels), sets=sets, sample_rate=float(found["rate"]),
                 ranges=ranges, coupling=found["coupling"], gaps=None), np.array(ranges, np.float32)


def _facts_from_recording(recording, kind):
    count = len(recording.channels)
    gaps = recording.gaps
    if gaps is not None:
        gaps = tuple(_gap(g.first_set, g.length, g.estimated, getattr(g, "cause", None)) for g in gaps)
    ranges = getattr(recording, "ranges_volts", None) or [recording.range_volts] * count
    clipped = getattr(recording, "clipped", None)
    return Facts(
        path=recording.path, format=kind, channels=tuple(recording.channels), sets=len(recording.samples),
        format_version=int(getattr(recording, "format_version", 1) or 1),
        sample_rate=recording.sample_rate, requested_rate=recording.requested_rate,
        start_time=recording.start_time, start_time_ns=recording.start_time_ns,
        ranges=tuple(ranges), coupling=recording.coupling, calibration=recording.calibration,
        names=getattr(recording, "names", None), units=getattr(recording, "units", None),
        scales=getattr(recording, "scales", None),
        clipped=None if clipped is None else tuple(clipped),
        first_clipped=_optional_ints(getattr(recording, "first_clipped", None)),
        gaps=gaps, device=recording.device, complete=recording.complete, end=recording.end,
        meta=dict(getattr(recording, "meta", None) or {}), comment=getattr(recording, "comment", None))


# ---- raw and WAV: memory-mapped ------------------------------------------------------------


def _mapped_source(facts, path, offset, width, scale=1.0):
    mapped = _MappedFile(path)
    samples = mapped.array(offset, "<f4", (facts.sets, width))
    return _ArraySource(facts, samples, scale, mapped, offset)


def _open_raw(path):
    side = _side_file(path, required=True)
    width = len(side["channels"])
    if width == 0:
        raise RecordingError("%s.json names no channels" % path)
    sets = os.path.getsize(path) // (4 * width)  # a partial last row (a killed writer) is left out
    facts = _facts_from_side(path, "raw", side, sets)
    return _mapped_source(facts, path, 0, width)


def _wav_layout(path):
    """(channels, offset of the samples, sets, comment) of a 32-bit float WAV or RF64 file."""
    with open(path, "rb") as file:
        head = file.read(12)
        if len(head) < 12 or head[:4] not in (b"RIFF", b"RF64") or head[8:12] != b"WAVE":
            raise RecordingError("%s: not a WAV file" % path)
        size = os.fstat(file.fileno()).st_size
        channels = data_offset = data_size = None
        big_data_size, comment, at = None, None, 12
        while at + 8 <= size:
            file.seek(at)
            tag, length = struct.unpack("<4sI", file.read(8))
            if tag == b"ds64":
                big_data_size = struct.unpack("<QQ", file.read(16))[1]
            elif tag == b"fmt ":
                form, channels, _, _, _, bits = struct.unpack("<HHIIHH", file.read(16))
                if form == 0xFFFE and length >= 40:
                    file.read(8)
                    form = struct.unpack("<H", file.read(2))[0]  # the subformat's first two bytes
                if form != 3 or bits != 32:
                    raise RecordingError("%s: a WAV file of other samples than 32-bit floats: not written by "
                                         "orvex acquire" % path)
            elif tag == b"LIST":
                comment = _info_comment(file.read(min(length, 1 << 16))) or comment
            elif tag == b"data":
                data_offset = at + 8
                data_size = big_data_size if length == 0xFFFFFFFF and big_data_size is not None else length
                break
            at += 8 + length + (length & 1)
    if channels is None or data_offset is None:
        raise RecordingError("%s: a WAV file without its fmt or data chunk" % path)
    # A file still being written may say less or more than it holds: take what is there.
    data_size = min(data_size, size - data_offset) if data_size else size - data_offset
    return channels, data_offset, data_size // (4 * channels), comment


def _info_comment(chunk):
    if chunk[:4] != b"INFO":
        return None
    at = 4
    while at + 8 <= len(chunk):
        tag, length = struct.unpack_from("<4sI", chunk, at)
        if tag == b"ICMT":
            return chunk[at + 8:at + 8 + length].split(b"\0")[0].decode("utf-8", "replace")
        at += 8 + length + (length & 1)
    return None


def _open_wav(path):
    channels, offset, sets, comment = _wav_layout(path)
    side = _side_file(path, required=False)
    if side is None:
        facts, scale = _facts_from_comment(path, "wav", comment, sets, channels)
    else:
        # One number, or one per channel for ranges that differ.
        facts, scale = _facts_from_side(path, "wav", side, sets), np.asarray(side["scale"], np.float32)
        if len(facts.channels) != channels:
            raise RecordingError("%s holds %d channels, its side file names %d" % (path, channels, len(facts.channels)))
    return _mapped_source(facts, path, offset, channels, scale)


# ---- HDF5: chunk by chunk ------------------------------------------------------------------


def _import_h5py():
    try:
        import h5py
    except ImportError:
        raise RecordingError("reading HDF5 files needs the Python module h5py: install the Debian package "
                             "python3-h5py (apt install python3-h5py) or pip install h5py") from None
    return h5py


def _attribute_texts(value):
    texts = _texts(value)
    return None if texts is None else [t for t in texts]


def _open_hdf5(path):
    h5py = _import_h5py()
    try:
        file = h5py.File(path, "r", libver="latest", swmr=True)
    except OSError:
        try:
            file = h5py.File(path, "r")
        except OSError as error:
            raise RecordingError("%s: not a readable HDF5 file (%s)" % (path, error)) from None
    try:
        return _Hdf5Source(file, _facts_from_hdf5(h5py, file, path))
    except BaseException:
        file.close()
        raise


def _facts_from_hdf5(h5py, file, path):
    samples = file.get("samples")
    if not isinstance(samples, h5py.Dataset) or samples.ndim != 2:
        raise RecordingError("%s: no two-dimensional /samples dataset: not a recording of orvex acquire" % path)
    attrs = file.attrs
    width = samples.shape[1]
    channels = tuple(int(c) for c in attrs.get("channels", range(width)))
    if len(channels) != width:
        raise RecordingError("%s: /samples has %d columns, the attribute channels names %d"
                             % (path, width, len(channels)))
    gaps = ()
    if "gaps" in file and file["gaps"].ndim == 2 and file["gaps"].shape[1] >= 3:
        table = file["gaps"]
        causes = _texts(table.attrs.get("causes")) or list(CAUSES)
        rows = table[...]
        gaps = tuple(_gap(row[0], row[1], row[2], causes[row[3]] if len(row) > 3 and 0 <= row[3] < len(causes)
                          else None) for row in rows)
    ranges = attrs.get("ranges_volts")
    ranges = [float(r) for r in ranges] if ranges is not None else [_number(attrs.get("range_volts"))] * width
    calibration = attrs.get("calibration")
    if calibration is not None:
        calibration = np.array(calibration, np.float64).reshape(-1, 2)
    meta = {}
    if isinstance(file.get("meta"), h5py.Group):
        meta = {key: _text(value) if not isinstance(value, np.ndarray) or value.ndim == 0 else value.tolist()
                for key, value in file["meta"].attrs.items()}
    clipped = attrs.get("clipped_samples")
    scales = attrs.get("channel_scales")
    complete = attrs.get("complete")
    start_ns = attrs.get("start_time_ns")
    return Facts(
        path=path, format="hdf5", channels=channels, sets=samples.shape[0],
        format_version=int(attrs.get("format_version", 1)),
        sample_rate=_number(attrs.get("sample_rate")), requested_rate=_number(attrs.get("requested_rate")),
        start_time=_text(attrs.get("start_time")), start_time_ns=None if start_ns is None else int(start_ns),
        ranges=tuple(ranges), coupling=_text(attrs.get("coupling")), calibration=calibration,
        names=_attribute_texts(attrs.get("channel_names")), units=_attribute_texts(attrs.get("channel_units")),
        scales=None if scales is None else np.array(scales).reshape(-1, 2).tolist(),
        clipped=None if clipped is None else tuple(int(v) for v in np.ravel(clipped)),
        first_clipped=_optional_ints(None if attrs.get("first_clipped_set") is None
                                     else np.ravel(attrs["first_clipped_set"]).tolist()),
        gaps=gaps, device=_text(attrs.get("device")), complete=None if complete is None else bool(complete),
        end=_text(attrs.get("end")) or None, meta=meta, comment=_text(attrs.get("comment")) or None)


class _Hdf5Source(Source):
    """/samples read by slices; a pass over the file takes its chunks as stored, from the file
    mapped into memory where HDF5 tells where they lie, and inflates and reduces them on several
    threads (h5py itself does one thing at a time)."""

    def __init__(self, file, facts):
        super().__init__(facts)
        self._file, self._samples = file, file["samples"]
        self._chunk_rows = self._direct_chunk_rows()
        self._mapped = None
        if self._chunk_rows:
            self.piece_sets = self._chunk_rows
            if hasattr(self._samples.id, "get_chunk_info_by_coord"):
                self._mapped = _MappedFile(facts.path)

    def _direct_chunk_rows(self):
        """The rows of a chunk when the chunks can be decoded here: float32 little-endian, whole
        rows, no filters but byte shuffle and deflate; else None."""
        dataset = self._samples
        if dataset.chunks is None or dataset.chunks[1] != dataset.shape[1] or dataset.dtype != np.dtype("<f4"):
            return None
        if not hasattr(dataset.id, "read_direct_chunk"):
            return None
        plist = dataset.id.get_create_plist()
        names = []
        for index in range(plist.get_nfilters()):
            code, _, values, _ = plist.get_filter(index)
            names.append(code)
            if code == 2 and tuple(values[:1]) not in ((4,), ()):  # shuffle of another element size
                return None
        if names not in ([], [1], [2, 1]):  # none, deflate, shuffle then deflate
            return None
        self._filters = names
        return dataset.chunks[0]

    def _read(self, first, count):
        return self._samples[first:first + count].astype(np.float32, copy=False)

    def _stored_chunk(self, start):
        """(filter mask, the bytes, (offset, size) in the mapped file or None) of the chunk at a
        row as the file stores it; a mask of 1 when they are not there to take (a chunk never
        written, which holds the fill)."""
        try:
            if self._mapped is not None:
                info = self._samples.id.get_chunk_info_by_coord((start, 0))
                offset, size = info.byte_offset, info.size
                if offset is not None and offset + size <= self._mapped.size:
                    return info.filter_mask, memoryview(self._mapped.buffer)[offset:offset + size], (offset, size)
            return self._samples.id.read_direct_chunk((start, 0)) + (None,)
        except (KeyError, OSError, ValueError, RuntimeError):
            return 1, b"", None

    def _decoded(self, start, stored_rows, mask, data):
        """Stored bytes of ``stored_rows`` rows from ``start`` (one chunk, or adjacent plain
        ones) as rows, cut to the recording; None when they cannot be decoded here."""
        if mask != 0:
            return None
        if 1 in self._filters:
            data = zlib.decompress(data)
        width = self._samples.shape[1]
        if len(data) != 4 * width * stored_rows:
            return None
        if 2 in self._filters:
            values = np.frombuffer(data, np.uint8).reshape(4, -1).T.copy().view("<f4")
        else:
            values = np.frombuffer(data, "<f4")
        return values.reshape(-1, width)[:min(stored_rows, self.sets - start)]

    def map_pieces(self, function, first=0, count=None):
        count = self.sets - first if count is None else count
        rows = self._chunk_rows
        if not rows or count < 2 * rows:
            return super().map_pieces(function, first, count) if count else []
        end = first + count
        head = -(-first // rows) * rows  # the first chunk boundary at or after first
        tail = end // rows * rows
        results = []
        if head > first:
            results.append(function(first, self.read(first, head - first)))

        def decode(start, stored_rows, mask, data, where):
            values = self._decoded(start, stored_rows, mask, data)
            if values is None:
                values = self._read(start, min(stored_rows, self.sets - start))
            result = function(start, self._mark_gaps(start, values))
            if where is not None:
                self._mapped.release(*where)
            return result

        # h5py takes one call at a time: where each chunk lies is asked here, in order, and the
        # chunks are inflated and reduced on the workers meanwhile, a few pieces ahead at most.
        # Uncompressed chunks that lie one after the other in the file go as one piece.
        workers = _workers()
        chunk_bytes = 4 * self._samples.shape[1] * rows
        with ThreadPoolExecutor(workers) as pool:
            pending = collections.deque()

            def submit(*piece):
                pending.append(pool.submit(decode, *piece))
                if len(pending) >= 3 * workers:
                    results.append(pending.popleft().result())

            def submit_run(run):
                run_start, run_rows, offset, size = run
                data = memoryview(self._mapped.buffer)[offset:offset + size]
                submit(run_start, run_rows, 0, data, (offset, size))

            run = None  # [first row, rows, offset, size] of adjacent plain chunks
            for start in range(head, tail, rows):
                mask, data, where = self._stored_chunk(start)
                plain = not self._filters and mask == 0 and where is not None and where[1] == chunk_bytes
                if run and plain and run[2] + run[3] == where[0] and run[1] + rows <= PIECE_SETS:
                    run[1], run[3] = run[1] + rows, run[3] + where[1]
                    continue
                if run:
                    submit_run(run)
                    run = None
                if plain:
                    run = [start, rows, where[0], where[1]]
                else:
                    submit(start, rows, mask, data, where)
            if run:
                submit_run(run)
            results.extend(p.result() for p in pending)
        if tail < end and tail >= head:
            results.append(function(tail, self.read(tail, end - tail)))
        return results

    def close(self):
        self._mapped = None
        self._file.close()


# ---- CSV and FLAC: whole -------------------------------------------------------------------


def _open_whole(path, kind):
    limit = WHOLE_FILE_LIMITS[kind]
    size = os.path.getsize(path)
    if size > limit:
        raise RecordingError("%s: %s files are read whole and the viewer takes them up to %d MB; this one has %d MB "
                             "(record long runs as HDF5, raw or WAV, which it reads in pieces)"
                             % (path, kind.upper(), limit >> 20, math.ceil(size / (1 << 20))))
    import warnings

    from . import recording

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", recording.RecordingWarning)
        try:
            loaded = recording.load(path, format=kind)
        except ModuleNotFoundError as error:
            raise RecordingError(str(error).replace("orvex.load: ", "")) from None
        except ValueError as error:
            raise RecordingError(str(error)) from None
    samples = np.ascontiguousarray(loaded.samples, np.float32)
    facts = _facts_from_recording(loaded, kind)
    if facts.gaps is None and kind == "csv":  # CSV holds its lost sets as rows of NaN
        facts.gaps, facts.gaps_from_rows = _empty_rows(samples), True
    return _ArraySource(facts, samples)


def _empty_rows(samples):
    """The runs of rows that hold NaN in every column, as gaps of unknown cause."""
    empty = np.isnan(samples).all(axis=1) if samples.shape[1] else np.zeros(len(samples), bool)
    edges = np.flatnonzero(np.diff(np.concatenate([[0], empty.view(np.int8), [0]])))
    return tuple(ViewGap(int(a), int(b - a), False, UNKNOWN_CAUSE) for a, b in zip(edges[::2], edges[1::2]))


_OPENERS = {"raw": _open_raw, "wav": _open_wav, "hdf5": _open_hdf5}
