"""Reading the files that ``orvex acquire`` writes: HDF5, WAV, FLAC, raw float32 and CSV.

``load(path)`` gives every format back as one :class:`Recording`: the samples in volts on the
stream's timeline (row n is set n), the facts of the recording and its gaps. HDF5 needs h5py and
WAV/FLAC need soundfile; both are imported only when such a file is loaded.

What a file says is checked before it is believed: a fact that cannot describe any data (no
channels, a rate that is not a positive number, a gap before set 0) is a ValueError naming it,
and where the samples and the facts disagree (fewer sets than were written, a gap beyond the
data) the samples there are given with a RecordingWarning naming the disagreement.
"""

import dataclasses
import functools
import importlib
import json
import math
import os
import re
import warnings
from typing import NamedTuple, Optional

import numpy as np

from . import _flac
from .constants import CHANNELS

FORMATS = ("hdf5", "wav", "flac", "raw", "csv")
FLAC_FULL_SCALE = 8388607  # the largest 24-bit code: full scale of the range
FORMAT_VERSION = 2  # the newest file format version this package reads
CAUSES = ("host", "device", "network")  # why a gap's sets were lost, as format version 2 names it

# Files are read in pieces of this many sets, so that converting them to volts takes little
# more memory than the result.
_READ_SETS = 1 << 18
_FLAC_FRAME_SETS = 4096  # the sets of one frame as libsndfile's FLAC encoder writes them
# The start of a CSV file looked at for its header after its comment lines.
_CSV_HEAD_BYTES = 1 << 16

_SIGNATURES = ((b"\x89HDF\r\n\x1a\n", "hdf5"), (b"RIFF", "wav"), (b"RF64", "wav"), (b"fLaC", "flac"),
               (b"time_s,", "csv"))
_EXTENSIONS = {".h5": "hdf5", ".hdf5": "hdf5", ".wav": "wav", ".flac": "flac", ".raw": "raw", ".f32": "raw",
               ".bin": "raw", ".csv": "csv"}

# The comment the tool writes into WAV and FLAC files, the only facts there without the side file:
# "sample rate 50000.000000 S/s; channels 0,3; range 10 V; coupling dc; ..."
_NUMBER = r"[0-9]+(?:\.[0-9]+)?"
# With ranges that differ, "ranges 10,10,0.1 V", one per channel in column order.
_SOUND_COMMENT = re.compile(r"sample rate (?P<rate>%s) S/s; channels (?P<channels>[0-9,-]+); "
                            r"(?:range (?P<range>%s)|ranges (?P<ranges>%s(?:,%s)*)) V; coupling (?P<coupling>\w+)"
                            % (_NUMBER, _NUMBER, _NUMBER, _NUMBER))
_CSV_COLUMN = re.compile(r"ch([0-7])_V")
_CSV_FACT = re.compile(r"#\s*([A-Za-z_][\w.]*)\s*:\s*(.*)")


class RecordingWarning(UserWarning):
    """A recording was loaded without some of its facts (its side file is missing), with a
    damaged end (a partial last row, a FLAC file without its last frames), or with samples and
    facts that disagree (fewer or more sets than the side file says, a gap beyond the data)."""


class _GapFields(NamedTuple):
    first_set: int
    length: int
    estimated: bool
    cause: str


class Gap(_GapFields):
    """A run of lost sets: rows ``first_set`` to ``first_set + length - 1``.

    ``estimated``: the length is an estimate rather than exact. ``cause``: where the sets were
    lost, ``"host"`` (overwritten, emptied, failed transfers), ``"device"`` (the device's FIFO
    dropped them) or ``"network"`` (between hosts). Without a cause, ``Gap(first, length,
    estimated)`` takes the one files before format version 2 imply: ``"device"`` for an
    estimated gap, ``"host"`` for an exact one.
    """

    __slots__ = ()

    def __new__(cls, first_set, length, estimated, cause=None):
        if cause is None:
            cause = "device" if estimated else "host"
        return super().__new__(cls, first_set, length, estimated, cause)


@dataclasses.dataclass(frozen=True, eq=False)
class Recording:
    """One recording as :func:`load` reads it.

    ``samples`` is a float32 array of shape (sets, channels) in volts, one column per entry of
    ``channels``; row n is set n of the stream. The rows of a gap are NaN in every format.

    A field is None where the file does not say: CSV holds only the channels and the times, a
    file still being recorded (or whose writer was killed) has no ``end``, and a WAV or FLAC
    file without its side file does not know its gaps, start or calibration.
    """

    path: str
    format: str  # one of FORMATS
    samples: np.ndarray
    channels: tuple
    sample_rate: Optional[float]  # the achieved rate, sets per second
    requested_rate: Optional[float] = None
    range_volts: Optional[float] = None
    coupling: Optional[str] = None
    calibration: Optional[np.ndarray] = None  # float64 (channels, 2): gain, offset; NaN where unknown
    start_time: Optional[str] = None  # the instant of set 0, ISO 8601 in UTC
    start_time_ns: Optional[int] = None  # the same in nanoseconds since 1970
    device: Optional[str] = None
    library_version: Optional[str] = None
    sets_written: Optional[int] = None  # the rows the writer said it wrote
    complete: Optional[bool] = None  # the recording ended as asked
    end: Optional[str] = None  # how it ended, in words ("all planned sets recorded", the failure, ...)
    gaps: Optional[tuple] = None  # Gap per run of lost sets; () on a clean run
    metadata: dict = dataclasses.field(default_factory=dict)  # all the file says, as it says it
    format_version: int = 1  # the file format's version: 1 for files that do not say
    ranges_volts: Optional[tuple] = None  # each channel's range, in column order; None where unknown
    names: tuple = ()  # each channel's name, in column order ("chN" where the file gives none)
    units: tuple = ()  # each channel's unit ("V" where the file gives none)
    scales: tuple = ()  # (factor, offset) per channel: value in its unit = volts x factor + offset
    clipped: Optional[tuple] = None  # clipped samples per channel; None where the file does not count them
    first_clipped: Optional[tuple] = None  # per channel the first clipped set, or None; None as clipped
    meta: dict = dataclasses.field(default_factory=dict)  # the --meta KEY=VALUE pairs
    comment: Optional[str] = None  # --comment
    source_id: Optional[str] = None  # "device0", a remote source's "lab1/0"; None in older files
    recording_id: Optional[str] = None  # the same in every file and source of one recording
    reference_time_ns: Optional[int] = None  # the instant the recording's times count from
    # int64 (rows, 2): a row and its stamp (ns since 1970), about one a second; None in older files
    time_table: Optional[np.ndarray] = None

    def __post_init__(self):
        # The per-channel facts a file does not state take their defaults; one range for all and
        # one range per channel say each other.
        count = len(self.channels)
        fill = functools.partial(object.__setattr__, self)
        if not self.names:
            fill("names", tuple("ch%d" % channel for channel in self.channels))
        if not self.units:
            fill("units", ("V",) * count)
        if not self.scales:
            fill("scales", ((1.0, 0.0),) * count)
        if self.ranges_volts is None and self.range_volts is not None:
            fill("ranges_volts", (self.range_volts,) * count)
        elif self.ranges_volts is not None and self.range_volts is None and len(set(self.ranges_volts)) == 1:
            fill("range_volts", self.ranges_volts[0])

    def scaled(self):
        """The samples in each channel's unit: volts x factor + offset of its scale (``scales``),
        float64 of shape (sets, channels); NaN stays NaN."""
        factors = np.array([scale[0] for scale in self.scales], np.float64)
        offsets = np.array([scale[1] for scale in self.scales], np.float64)
        return self.samples.astype(np.float64) * factors + offsets

    def times(self, relative=False):
        """The instant of every row: ``start + n / sample_rate``.

        numpy ``datetime64[ns]`` in UTC; with ``relative=True`` float64 seconds from set 0
        (``n / sample_rate``). Raises ValueError when the recording has no rate or, for absolute
        times, no start (CSV files, a recording that ended before its first set).
        """
        if not self.sample_rate:
            raise ValueError("%s: the recording has no sample rate" % self.path)
        seconds = np.arange(len(self.samples), dtype=np.float64) / self.sample_rate
        if relative:
            return seconds
        if self.start_time_ns is None:
            raise ValueError("%s: the recording has no start time; times(relative=True) gives seconds from set 0"
                             % self.path)
        offsets = np.rint(seconds * 1e9).astype("timedelta64[ns]")
        return np.datetime64(int(self.start_time_ns), "ns") + offsets

    def instant(self, rows):
        """The instant (int64 ns since 1970) the stamps give row(s) ``rows``: between two rows of
        the time table on the straight line through them, beyond its ends by the rate from the
        nearest; a file without a time table counts from ``start_time_ns`` by the rate."""
        table = self._table()
        rows = np.asarray(rows, dtype=np.int64)
        if len(table) == 1:
            return table[0, 1] + np.rint((rows - table[0, 0]) * (1e9 / self.sample_rate)).astype(np.int64)
        at = np.clip(np.searchsorted(table[:, 0], rows, side="right") - 1, 0, len(table) - 2)
        first, last = table[at], table[at + 1]
        inside = (rows >= table[0, 0]) & (rows <= table[-1, 0])
        slope = np.where(inside, (last[..., 1] - first[..., 1]) / np.maximum(last[..., 0] - first[..., 0], 1),
                         1e9 / self.sample_rate)
        # Beyond the last row: from the last row of the table.
        base = np.where(rows > table[-1, 0], table[-1, 0], first[..., 0])
        base_ns = np.where(rows > table[-1, 0], table[-1, 1], first[..., 1])
        return base_ns + np.rint((rows - base) * slope).astype(np.int64)

    def row_at(self, time_ns):
        """The first row sampled at or after ``time_ns`` (ns since 1970, or numpy datetime64),
        as the time table places the rows; may be ``len(samples)`` (none after it)."""
        wanted = _ns(time_ns)
        rows = len(self.samples)
        low, high = 0, rows
        while low < high:  # the instants grow with the rows
            middle = (low + high) // 2
            if int(self.instant(middle)) < wanted:
                low = middle + 1
            else:
                high = middle
        return low

    def between(self, t0, t1):
        """The rows sampled in [t0, t1) (ns since 1970 or datetime64): a :class:`Span`."""
        first, stop = self.row_at(t0), self.row_at(t1)
        return Span(first, self.samples[first:max(first, stop)])

    def _table(self):
        if self.sample_rate is None:
            raise ValueError("%s: the recording has no sample rate" % self.path)
        if self.time_table is not None and len(self.time_table):
            return self.time_table
        if self.start_time_ns is None:
            raise ValueError("%s: the recording has no start time" % self.path)
        return np.array([[0, self.start_time_ns]], np.int64)

    def __repr__(self):
        gaps = "gaps unknown" if self.gaps is None else "%d gaps" % len(self.gaps)
        rate = "rate unknown" if self.sample_rate is None else "%g S/s" % self.sample_rate
        return "<Recording %s (%s): %d sets x channels %s, %s, %s>" % (
            self.path, self.format, len(self.samples), list(self.channels), rate, gaps)


class Span(NamedTuple):
    """Rows of one source for a span of time: row ``first_row`` of the source is ``samples[0]``."""
    first_row: int
    samples: np.ndarray


def _ns(time):
    if isinstance(time, np.datetime64):
        return int(time.astype("datetime64[ns]").astype(np.int64))
    return int(time)


@dataclasses.dataclass(frozen=True, eq=False)
class Recordings:
    """A recording of several sources, as :func:`load` reads it: one :class:`Recording` per
    source in ``sources`` (by source id, in the order the recording names them), each on its own
    timeline (row n is set n of that source) and with its own time table, all against one
    ``reference_time_ns``."""

    path: str
    sources: dict
    recording_id: Optional[str] = None
    reference_time_ns: Optional[int] = None
    format_version: int = 2
    complete: Optional[bool] = None
    end: Optional[str] = None
    meta: dict = dataclasses.field(default_factory=dict)
    comment: Optional[str] = None

    def between(self, t0, t1):
        """Each source's rows sampled in [t0, t1) (ns since 1970, or datetime64): a dict of
        source id to :class:`Span`."""
        return {source: recording.between(t0, t1) for source, recording in self.sources.items()}

    def instant(self, source, rows):
        """The instant (int64 ns since 1970) of row(s) ``rows`` of source ``source``."""
        return self.sources[source].instant(rows)

    def __getitem__(self, source):
        return self.sources[source]

    def __repr__(self):
        return "<Recordings %s: %s>" % (self.path, ", ".join(self.sources))


def load(path, format=None):
    """Reads a file written by ``orvex acquire`` and returns a :class:`Recording`, or for a
    recording of several sources a :class:`Recordings`: an HDF5 file with ``/sources``, or the
    ``--output`` name of a recording in another format, whose sources are files of their own
    (``run.device0.raw``, ``run.device1.raw``, each with its side file).

    ``format``: "hdf5", "wav", "flac", "raw" or "csv"; by default the file's own signature
    says (HDF5, WAV, RF64, FLAC, CSV), else its extension as the tool reads it (``.h5``,
    ``.hdf5``, ``.wav``, ``.flac``, ``.csv``, ``.raw``, ``.f32``, ``.bin``), else a side file
    beside it makes it raw.

    - HDF5 (needs h5py): ``/samples``, ``/gaps`` and the root attributes. A file that is still
      being recorded, or whose writer was killed, is read as far as it was last flushed.
    - raw: float32 volts, as the side file ``path + ".json"`` describes (required).
    - WAV, FLAC (need soundfile): converted back to volts with the side file's ``scale``. The
      files hold code 0 in the rows of a gap; they are given back as NaN, in the rows the side
      file's gaps name. Without the side file the rate, channels, range and coupling come from
      the comment the tool writes into the file, a RecordingWarning says what is missing, and
      lost sets, whose places are then unknown, read as 0 V. A FLAC file whose writer was
      killed, or one cut short, is read to its last whole frame (with a RecordingWarning).
    - CSV: the channels from the header; the rate is derived from the time column.

    A file whose samples and facts disagree (fewer or more sets than its side file says were
    written, a gap beyond the data) loads what is there, with a RecordingWarning naming the
    disagreement. Raises FileNotFoundError for a missing file (or a raw file's missing side
    file), ModuleNotFoundError naming the Debian package when h5py or soundfile is not
    installed, and ValueError naming the file and what is wrong for a file that is not such a
    recording (no signature, a cut or damaged header, data of another shape) or whose facts
    cannot describe any data (no channels, a rate or scale that is not a positive finite
    number, a gap before set 0: the ValueError names the field).
    """
    path = os.fspath(path)
    if not os.path.exists(path):
        files = _source_files(path)
        if files:
            return _load_sources(path, files, format)
    kind = _format_of(path, format)
    notes = []  # what the reader could not give, or where the file disagrees with itself, told as warnings
    recording = _READERS[kind](path, notes)
    if recording.format_version > FORMAT_VERSION:
        notes.append("%s: file format version %d is newer than this package reads (%d); it is read as version %d"
                     % (path, recording.format_version, FORMAT_VERSION, FORMAT_VERSION))
    for note in notes:
        warnings.warn(note, RecordingWarning, stacklevel=2)
    return recording


def _source_files(path):
    """The files of the sources of a recording to ``path`` in a format with one file per
    source: ``stem.KEY.ext`` beside it whose side files name the same recording."""
    folder, name = os.path.split(path)
    stem, ext = os.path.splitext(name)
    if not ext:
        stem, ext = name, ""
    try:
        names = sorted(os.listdir(folder or "."))
    except OSError:
        return []
    found = {}
    for candidate in names:
        if not (candidate.startswith(stem + ".") and candidate.endswith(ext) and not candidate.endswith(".json")):
            continue
        key = candidate[len(stem) + 1:len(candidate) - len(ext)]
        side = _side_file(os.path.join(folder, candidate))
        if not key or "." in key or side is None or not isinstance(side.get("sources"), list):
            continue
        found[key] = (os.path.join(folder, candidate), side)
    if not found:
        return []
    first = next(iter(found.values()))[1]
    order = [source.replace("/", "-") for source in first["sources"]]
    return [found[key][0] for key in order if key in found
            and found[key][1].get("recording_id") == first.get("recording_id")]


def _load_sources(path, files, format):
    sources = {}
    for file in files:
        recording = load(file, format)
        sources[recording.source_id] = recording
    first = next(iter(sources.values()))
    return Recordings(path=path, sources=sources, recording_id=first.recording_id,
                      reference_time_ns=first.reference_time_ns, format_version=first.format_version,
                      complete=all(r.complete for r in sources.values()),
                      end="; ".join(sorted({r.end for r in sources.values() if r.end})) or None,
                      meta=first.meta, comment=first.comment)


def _format_of(path, format):
    if format is not None and format not in FORMATS:
        raise ValueError("format: allows one of %s, got %r" % (", ".join(FORMATS), format))
    with open(path, "rb") as file:  # also for a given format: a missing or unreadable file says so here
        start = file.read(_CSV_HEAD_BYTES)
    if format is not None:
        return format
    for signature, kind in _SIGNATURES:
        if start.startswith(signature):
            return kind
    if start.startswith(b"#") and b"\ntime_s," in start:
        return "csv"  # facts in comment lines before the header
    kind = _EXTENSIONS.get(os.path.splitext(path)[1].lower())
    if kind is not None:
        return kind
    if os.path.exists(path + ".json"):
        return "raw"
    raise ValueError("%s: not a file orvex acquire writes (no HDF5, WAV, FLAC or CSV signature, no side file); "
                     "format= says what it holds" % path)


def _import(module, debian_package, kind):
    """The module, or ModuleNotFoundError saying which package provides it."""
    try:
        return importlib.import_module(module)
    except (ImportError, OSError) as error:  # soundfile raises OSError without libsndfile
        raise ModuleNotFoundError(
            "orvex.load: reading %s files needs the Python module %s, which is not installed here: "
            "install the Debian package %s (apt install %s) or pip install %s"
            % (kind, module, debian_package, debian_package, module), name=module) from error


# ---- the facts a file states, checked ------------------------------------------------------


class _Facts:
    """Reads the facts of one file (a side file's object, HDF5's attributes), each checked; a
    fact that cannot be believed is a ValueError naming ``where`` and the field."""

    def __init__(self, values, where):
        self.values, self.where = values, where

    def refuse(self, field, value, wanted):
        raise ValueError("%s: %s is %r, not %s" % (self.where, field, value, wanted))

    def positive(self, field, required=False, nullable=False):
        """A positive finite number, or None when absent (and not ``required``), or null where
        ``nullable``."""
        if (field not in self.values or (nullable and self.values[field] is None)) and not required:
            return None
        value = self.values.get(field)
        if not _is_number(value) or not (math.isfinite(value) and value > 0):
            self.refuse(field, value, "a positive finite number")
        return float(value)

    def integer(self, field, least=0):
        """An integer of at least ``least``, or None when absent or null."""
        value = self.values.get(field)
        if value is None:
            return None
        if not _is_integer(value) or value < least:
            self.refuse(field, value, "an integer of at least %d" % least)
        return int(value)

    def text(self, field):
        """A string, or None when absent or null."""
        value = self.values.get(field)
        if value is not None and not isinstance(value, str):
            self.refuse(field, value, "a string")
        return value

    def flag(self, field):
        value = self.values.get(field)
        if value is None:
            return None
        if not (isinstance(value, bool) or value in (0, 1)):
            self.refuse(field, value, "true or false")
        return bool(value)

    def channels(self, field="channels", default=None):
        """The channel numbers: a non-empty list of distinct integers 0 to 7."""
        value = self.values.get(field, default)
        numbers = list(value) if isinstance(value, (list, tuple)) else None
        if (not numbers or not all(_is_integer(c) and 0 <= c < CHANNELS for c in numbers)
                or len(set(numbers)) != len(numbers)):
            self.refuse(field, value, "a list of distinct channels 0 to 7")
        return tuple(int(c) for c in numbers)

    def _list(self, field, count):
        """The field as a list of ``count`` entries, or None when absent or null."""
        value = self.values.get(field)
        if value is None:
            return None
        if not isinstance(value, (list, tuple)) or len(value) != count:
            self.refuse(field, value, "a list of %d entries, one per channel" % count)
        return list(value)

    def positives(self, field, count):
        """A positive finite number per channel, as a tuple; None when absent."""
        values = self._list(field, count)
        if values is not None and not all(_is_number(v) and math.isfinite(v) and v > 0 for v in values):
            self.refuse(field, values, "%d positive finite numbers" % count)
        return None if values is None else tuple(float(v) for v in values)

    def texts(self, field, count):
        """A string per channel, as a tuple; None when absent."""
        values = self._list(field, count)
        if values is not None and not all(isinstance(v, str) for v in values):
            self.refuse(field, values, "%d strings" % count)
        return None if values is None else tuple(values)

    def scale_pairs(self, field, count):
        """(factor, offset) per channel, both finite, as a tuple of pairs; None when absent."""
        values = self._list(field, count)
        if values is None:
            return None
        pairs = []
        for pair in values:
            if (not isinstance(pair, (list, tuple)) or len(pair) != 2
                    or not all(_is_number(v) and math.isfinite(v) for v in pair)):
                self.refuse(field, values, "a [factor, offset] of finite numbers per channel")
            pairs.append((float(pair[0]), float(pair[1])))
        return tuple(pairs)

    def clipping(self, counts_field, first_field, count):
        """(clipped, first_clipped): the counts per channel and the first clipped set per channel
        (None for none; written as null, or -1 in HDF5); (None, None) when the file does not say."""
        counts = self._list(counts_field, count)
        if counts is None:
            return None, None
        if not all(_is_integer(v) and v >= 0 for v in counts):
            self.refuse(counts_field, counts, "%d integers of at least 0" % count)
        first = self._list(first_field, count) or [None] * count
        if not all(v is None or (_is_integer(v) and v >= -1) for v in first):
            self.refuse(first_field, first, "%d set numbers (or -1 or null for none)" % count)
        return tuple(int(v) for v in counts), tuple(None if v is None or v < 0 else int(v) for v in first)

    def meta(self, field="meta"):
        """The --meta pairs: an object of strings ({} when absent)."""
        value = self.values.get(field)
        if value is None:
            return {}
        if not isinstance(value, dict) or not all(isinstance(v, str) for v in value.values()):
            self.refuse(field, value, "an object of strings")
        return dict(value)

    def channel_facts(self, count, names="names", units="units", scales="scales", clipped="clipped_samples"):
        """The Recording's per-channel fields of format version 2, each checked."""
        fields = dict(ranges_volts=self.positives("ranges_volts", count), names=self.texts(names, count) or (),
                      units=self.texts(units, count) or (), scales=self.scale_pairs(scales, count) or (),
                      comment=self.text("comment"))
        fields["clipped"], fields["first_clipped"] = self.clipping(clipped, "first_clipped_set", count)
        return fields

    def format_version(self):
        version = self.integer("format_version", least=1)
        return 1 if version is None else version

    def gap(self, field, first_set, length, estimated, cause):
        """A Gap from its four values (``cause`` None: the one that ``estimated`` implies)."""
        if not _is_integer(first_set) or first_set < 0:
            self.refuse(field + " first_set", first_set, "an integer of at least 0")
        if not _is_integer(length) or length < 0:
            self.refuse(field + " length", length, "an integer of at least 0")
        if not (isinstance(estimated, bool) or estimated in (0, 1)):
            self.refuse(field + " estimated", estimated, "true or false")
        if cause is not None and cause not in CAUSES:
            self.refuse(field + " cause", cause, "one of " + ", ".join(CAUSES))
        return Gap(int(first_set), int(length), bool(estimated), cause)


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _calibration_table(gains, offsets, count, facts, field):
    """float64 (count, 2) of gain and offset per channel, NaN for an unknown (null) value."""
    table = []
    for name, values in (("gain", gains), ("offset", offsets)):
        if not isinstance(values, (list, tuple)) or len(values) != count or not all(
                v is None or _is_number(v) for v in values):
            facts.refuse("%s %s" % (field, name), values, "%d numbers, one per channel" % count)
        table.append([np.nan if v is None else float(v) for v in values])
    return np.array(table, np.float64).T.reshape(count, 2)


def _compare(path, samples, recording_fields, notes):
    """Notes where the samples disagree with the facts: fewer or more sets than were written, a
    gap beyond the data."""
    sets, written = len(samples), recording_fields.get("sets_written")
    if written is not None and sets < written:
        notes.append("%s holds %d sets, fewer than the %d its facts say were written: the file was cut short "
                     "(or cannot be read to its end), the sets there are given" % (path, sets, written))
    elif written is not None and sets > written:
        if recording_fields.get("complete"):
            why = "the sets there are given"
        else:
            why = "its facts were written while it recorded, or its writer was killed; the sets there are given"
        notes.append("%s holds %d sets, more than the %d its facts say were written: %s" % (path, sets, written, why))
    beyond = [gap for gap in recording_fields.get("gaps") or () if gap.first_set + gap.length > sets]
    if beyond:
        notes.append("%s: %d of its gaps reach beyond its %d sets (the first at set %d, %d sets long); "
                     "only the rows there are set to NaN" % (path, len(beyond), sets, beyond[0].first_set,
                                                             beyond[0].length))


def _fill_gaps(samples, gaps):
    for gap in gaps or ():
        samples[gap.first_set:gap.first_set + gap.length] = np.nan


# ---- HDF5 ----------------------------------------------------------------------------------


def _plain(value):
    """An attribute as a Python value: text, numbers, lists."""
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    return value


def _open_hdf5(h5py, path):
    """The file opened for reading. A file still being recorded, or one whose writer was killed,
    is marked as open for writing and opens for SWMR reading only. Other files are not opened
    that way: SWMR reading retries a damaged file's metadata with growing pauses, for minutes."""
    try:
        return h5py.File(path, "r")
    except (OSError, RuntimeError) as error:  # h5py raises either for a damaged file
        if "open for write" not in str(error) and "unable to lock file" not in str(error):
            raise ValueError("%s: HDF5 cannot open it (%s): not a recording of orvex acquire" % (path, error)) from None
    try:
        return h5py.File(path, "r", libver="latest", swmr=True)
    except (OSError, RuntimeError) as error:
        raise ValueError("%s: HDF5 cannot open it (%s): not a recording of orvex acquire" % (path, error)) from None


def _load_hdf5(path, notes):
    h5py = _import("h5py", "python3-h5py", "HDF5")
    with _open_hdf5(h5py, path) as file:
        try:
            root = {name: _plain(value) for name, value in file.attrs.items()}
            group = file.get("meta")
            meta = {} if not isinstance(group, h5py.Group) else {
                name: _plain(value) for name, value in group.attrs.items()}
            nodes = file.get("sources")
        except (OSError, KeyError, RuntimeError, TypeError, ValueError) as error:
            raise ValueError("%s: HDF5 cannot read it (%s)" % (path, error)) from None
        if not isinstance(nodes, h5py.Group):
            return _load_hdf5_node(h5py, path, file, root, meta, notes)
        keys = root.get("source_groups")
        keys = list(keys) if isinstance(keys, (list, tuple)) else sorted(nodes)
        sources = {}
        for key in keys:
            node = nodes.get(key)
            if not isinstance(node, h5py.Group):
                raise ValueError("%s: /sources/%s is missing: not a recording of orvex acquire" % (path, key))
            recording = _load_hdf5_node(h5py, "%s:/sources/%s" % (path, key), node, root, meta, notes)
            sources[recording.source_id or key] = recording
    facts = _Facts(root, path + " attribute")
    return Recordings(path=path, sources=sources, recording_id=facts.text("recording_id"),
                      reference_time_ns=facts.integer("reference_time_ns", least=-(2**63)),
                      format_version=facts.format_version(), complete=facts.flag("complete"),
                      end=facts.text("end") or None, meta=_Facts({"meta": meta}, path + " group").meta(),
                      comment=facts.text("comment"))


def _load_hdf5_node(h5py, path, node, root, meta, notes):
    """The Recording of one source: the root group of a recording of one source, or its group
    /sources/<key> (the facts of the whole recording from the root)."""
    try:
        samples, gaps, times = node.get("samples"), node.get("gaps"), node.get("time")
        usable = (isinstance(samples, h5py.Dataset) and samples.ndim == 2 and samples.dtype.kind in "fiu"
                  and (gaps is None or isinstance(gaps, h5py.Dataset)))
        if usable:
            data = samples[...].astype(np.float32, copy=False)
            gap_rows = np.empty((0, 3), np.int64) if gaps is None else gaps[...]
            gap_attributes = {} if gaps is None else {name: _plain(value) for name, value in gaps.attrs.items()}
            time_rows = times[...].astype(np.int64) if isinstance(times, h5py.Dataset) and times.ndim == 2 else None
            attrs = dict(root)
            attrs.update({name: _plain(value) for name, value in node.attrs.items()})
    except (OSError, KeyError, RuntimeError, TypeError, ValueError) as error:
        raise ValueError("%s: HDF5 cannot read it (%s)" % (path, error)) from None
    if not usable:
        raise ValueError("%s: no two-dimensional /samples dataset of numbers (or a /gaps that is no dataset): "
                         "not a recording of orvex acquire" % path)
    if time_rows is not None and (time_rows.shape[1] != 2 or np.any(np.diff(time_rows[:, 0]) < 0)):
        raise ValueError("%s /time: not rows of (set, instant) in the order of their sets" % path)
    facts = _Facts(attrs, path + " attribute")
    channels = facts.channels(default=list(range(data.shape[1])))
    if len(channels) != data.shape[1]:
        raise ValueError("%s: /samples has %d columns, the attribute channels names %d"
                         % (path, data.shape[1], len(channels)))
    calibration = attrs.get("calibration")
    if calibration is not None:
        pairs = np.array(calibration, dtype=object).reshape(-1).tolist()
        if len(pairs) != 2 * len(channels):
            facts.refuse("calibration", calibration, "a gain and an offset per channel")
        calibration = _calibration_table(pairs[0::2], pairs[1::2], len(channels), facts, "calibration")
    start_ns = facts.integer("start_time_ns", least=-(2**63))
    fields = dict(
        channels=channels, sample_rate=facts.positive("sample_rate"), requested_rate=facts.positive("requested_rate"),
        range_volts=facts.positive("range_volts"), coupling=facts.text("coupling"), calibration=calibration,
        start_time=facts.text("start_time") or None, start_time_ns=start_ns or None, device=facts.text("device"),
        library_version=facts.text("library_version"), sets_written=len(data), complete=facts.flag("complete"),
        end=facts.text("end") or None,  # "" while recording, as the side file leaves it out
        gaps=_hdf5_gaps(path, gap_rows, gap_attributes), metadata=attrs, format_version=facts.format_version(),
        meta=_Facts({"meta": meta}, path + " group").meta(),
        source_id=facts.text("source_id") or None, recording_id=facts.text("recording_id") or None,
        reference_time_ns=facts.integer("reference_time_ns", least=-(2**63)),
        time_table=time_rows if time_rows is not None and len(time_rows) else None,
        **facts.channel_facts(len(channels), names="channel_names", units="channel_units", scales="channel_scales"))
    _compare(path, data, fields, notes)
    return Recording(path=path, format="hdf5", samples=data, **fields)


def _hdf5_gaps(path, rows, attributes):
    """The Gaps of /gaps: rows of first_set, length, estimated (format version 1) and cause
    (version 2, an index into its attribute ``causes``), in the order ``columns`` names."""
    facts = _Facts(attributes, path + " /gaps")
    columns = attributes.get("columns")
    names = (columns.split(",") if isinstance(columns, str)
             else ["first_set", "length", "estimated", "cause"][:rows.shape[1] if rows.ndim == 2 else 0])
    if rows.ndim != 2 or rows.shape[1] != len(names) or not {"first_set", "length", "estimated"} <= set(names):
        facts.refuse("shape", rows.shape, "(gaps, 3 or 4) whose columns are first_set, length, estimated (, cause)")
    if rows.dtype.kind not in "iu":
        facts.refuse("type", str(rows.dtype), "integers")
    causes = attributes.get("causes", ",".join(CAUSES))
    cause_names = causes.split(",") if isinstance(causes, str) else None
    if cause_names is None:
        facts.refuse("causes", causes, "names separated by commas")
    at = {name: names.index(name) for name in names}
    gaps = []
    for row in rows.tolist():
        cause = None
        if "cause" in at:
            code = row[at["cause"]]
            if not 0 <= code < len(cause_names):
                facts.refuse("cause", code, "an index into causes %r" % causes)
            cause = cause_names[code]
        gaps.append(facts.gap("gap", row[at["first_set"]], row[at["length"]], row[at["estimated"]], cause))
    return tuple(gaps)


# ---- the side file, raw, WAV and FLAC ------------------------------------------------------


def _side_file(path):
    """The side file's object, or None when there is none."""
    side_path = path + ".json"
    try:
        with open(side_path, "rb") as file:
            side = json.loads(file.read().decode("utf-8"))
    except FileNotFoundError:
        return None
    except (ValueError, UnicodeDecodeError) as error:  # JSONDecodeError is a ValueError
        raise ValueError("%s: not a side file of orvex acquire (%s)" % (side_path, error)) from None
    if not isinstance(side, dict):
        raise ValueError("%s: not a side file of orvex acquire (not a JSON object)" % side_path)
    return side


def _side_fields(side, side_path):
    """The Recording's fields that a side file gives, each checked."""
    facts = _Facts(side, side_path)
    channels = facts.channels()
    calibration = side.get("calibration")
    if calibration is None:
        calibration = {}
    if not isinstance(calibration, dict):
        facts.refuse("calibration", calibration, "an object")
    table = _calibration_table(calibration.get("gain", [1] * len(channels)),
                               calibration.get("offset", [0] * len(channels)), len(channels), facts, "calibration")
    gap_objects = side.get("gaps", [])
    if not isinstance(gap_objects, list) or not all(isinstance(g, dict) for g in gap_objects):
        facts.refuse("gaps", gap_objects, "a list of objects")
    gaps = tuple(facts.gap("gaps[%d]" % index, g.get("first_set"), g.get("length"), g.get("estimated"), g.get("cause"))
                 for index, g in enumerate(gap_objects))
    return dict(
        channels=channels, sample_rate=facts.positive("sample_rate"), requested_rate=facts.positive("requested_rate"),
        range_volts=facts.positive("range_volts", nullable=True), coupling=facts.text("coupling"), calibration=table,
        start_time=facts.text("start_time"), start_time_ns=facts.integer("start_time_ns", least=-(2**63)),
        device=facts.text("device"), library_version=facts.text("library_version"),
        sets_written=facts.integer("sets_written"), complete=facts.flag("complete"), end=facts.text("end"),
        gaps=gaps, metadata=side, format_version=facts.format_version(), meta=facts.meta(),
        source_id=facts.text("source_id"), recording_id=facts.text("recording_id"),
        reference_time_ns=facts.integer("reference_time_ns", least=-(2**63)), time_table=_side_time(side, side_path),
        **facts.channel_facts(len(channels)))


def _side_time(side, side_path):
    """The side file's time table ("time": [[row, ns], ...]) as int64 (rows, 2), or None."""
    rows = side.get("time")
    if rows is None or rows == []:
        return None
    if (not isinstance(rows, list) or not all(isinstance(r, list) and len(r) == 2 and all(_is_integer(v) for v in r)
                                              for r in rows)):
        _Facts(side, side_path).refuse("time", rows, "a list of [row, instant] integer pairs")
    table = np.array(rows, np.int64)
    if np.any(np.diff(table[:, 0]) < 0):
        _Facts(side, side_path).refuse("time", rows, "rows in the order of their sets")
    return table


def _side_scale(side, side_path, count):
    """The side file's ``scale``: volts per stored unit, one number for every channel or one per
    channel (ranges that differ); as a number or an array of ``count``."""
    facts = _Facts(side, side_path)
    if isinstance(side.get("scale"), list):
        return np.array(facts.positives("scale", count), np.float64)
    return facts.positive("scale", required=True)


def _load_raw(path, notes):
    side = _side_file(path)
    if side is None:
        raise FileNotFoundError("%s: a raw file needs its side file %s.json, which says its channels and rate"
                                % (path, path))
    fields = _side_fields(side, path + ".json")
    _side_scale(side, path + ".json", len(fields["channels"]))
    values = np.fromfile(path, "<f4")
    width = len(fields["channels"])
    whole = len(values) - len(values) % width
    if whole != len(values):
        notes.append("%s: the last row is partial (%d of %d values); it is left out"
                     % (path, len(values) - whole, width))
    samples = values[:whole].reshape(-1, width).astype(np.float32, copy=False)
    _compare(path, samples, fields, notes)
    _fill_gaps(samples, fields["gaps"])
    return Recording(path=path, format="raw", samples=samples, **fields)


def _load_sound(path, notes, kind):
    soundfile = _import("soundfile", "python3-soundfile", kind.upper())
    side = _side_file(path)
    fields = scale = None
    if side is not None:
        fields = _side_fields(side, path + ".json")
        scale = _side_scale(side, path + ".json", len(fields["channels"]))
    source = _flac_source(path, notes) if kind == "flac" else path
    try:
        with soundfile.SoundFile(source) as sound:
            if side is None:
                fields, scale = _fields_from_comment(path, kind, sound)
                notes.append("%s: no side file %s.json; the rate, channels, range and coupling are taken from the "
                             "file's comment, its gaps, start and calibration are unknown, and lost sets read as 0 V"
                             % (path, path))
            if len(fields["channels"]) != sound.channels:
                raise ValueError("%s holds %d channels, its %s names %d" % (
                    path, sound.channels, "comment" if side is None else "side file", len(fields["channels"])))
            samples = _read_volts(sound, kind, scale, path, notes)
    except RuntimeError as error:  # libsndfile's errors (soundfile.LibsndfileError)
        raise ValueError("%s: libsndfile cannot read it as %s (%s)" % (path, kind.upper(), error)) from None
    finally:
        if source is not path:
            source.close()
    if side is not None:
        _compare(path, samples, fields, notes)
    _fill_gaps(samples, fields.get("gaps"))
    return Recording(path=path, format=kind, samples=samples, **fields)


def _flac_source(path, notes):
    """``path``, or a view of it up to its last whole frame when the file does not end with the
    frames its STREAMINFO counts (a writer killed before it could count them, a file cut short)."""
    with open(path, "rb") as file:
        info = _flac.stream_info(file, path)
        frames = _flac.whole_frames(file, info)
    if frames.end == frames.size and frames.sets == info.total_sets:
        return path
    if info.total_sets == 0:
        notes.append("%s: its STREAMINFO does not count its sets (its writer did not finish it); it is read to its "
                     "last whole frame, %d sets" % (path, frames.sets))
    elif frames.sets < info.total_sets:
        notes.append("%s: the file ends inside its frames (cut short): its STREAMINFO counts %d sets, its whole "
                     "frames hold %d; it is read to the last whole frame" % (path, info.total_sets, frames.sets))
    else:
        notes.append("%s: %d bytes after its last whole frame are not FLAC frames; they are left out"
                     % (path, frames.size - frames.end))
    return _flac.TrimmedFlac(path, frames.end, frames.sets)


@np.errstate(over="ignore", invalid="ignore")  # a damaged file's huge values become inf, as float32 holds them
def _read_volts(sound, kind, scale, path, notes):
    """The file in volts, float32 (sets, channels), the conversion in float64: all of it, or
    the sets before a place libsndfile cannot decode (a damaged FLAC frame), with a note."""
    known = 0 <= sound.frames < 2**40  # libsndfile answers a huge number for a length it does not know
    samples = np.empty((sound.frames if known else 0, sound.channels), np.float32)
    pieces, done = [], 0
    # FLAC in pieces of a frame, so that a damaged frame costs the sets from there on only.
    sets_per_read = _FLAC_FRAME_SETS if kind == "flac" else _READ_SETS
    while True:
        try:
            if kind == "flac":  # the 24-bit code in the upper bits of an int32
                piece = sound.read(sets_per_read, dtype="int32", always_2d=True) >> 8
            else:
                piece = sound.read(sets_per_read, dtype="float32", always_2d=True)
        except RuntimeError as error:  # soundfile.LibsndfileError
            if done == 0:
                raise
            notes.append("%s: libsndfile cannot read on from set %d (%s); the sets before it are given"
                         % (path, done, error))
            break
        if not len(piece):
            break
        if done + len(piece) <= len(samples):
            samples[done:done + len(piece)] = np.multiply(piece, scale, dtype=np.float64)
        else:
            pieces.append(np.multiply(piece, scale, dtype=np.float64).astype(np.float32))
        done += len(piece)
    if pieces:
        return np.concatenate([samples[:done - sum(len(p) for p in pieces)]] + pieces)
    return samples[:done]


def _fields_from_comment(path, kind, sound):
    found = _SOUND_COMMENT.search(sound.comment or "")
    if found is None:
        raise ValueError("%s: its side file %s.json is missing and the file's comment does not say its range, "
                         "so its samples cannot be given in volts" % (path, path))
    channels = _Facts({"channels": _channel_numbers(found["channels"])}, path + " comment").channels()
    ranges = [float(found["range"])] * len(channels) if found["range"] else [float(v) for v in found["ranges"].split(",")]
    facts = _Facts({"sample_rate": float(found["rate"]), "ranges_volts": ranges}, path + " comment")
    ranges = np.array(facts.positives("ranges_volts", len(channels)), np.float64)
    fields = dict(channels=channels, sample_rate=facts.positive("sample_rate"), ranges_volts=tuple(ranges.tolist()),
                  coupling=found["coupling"], metadata={"comment": sound.comment})
    return fields, ranges / FLAC_FULL_SCALE if kind == "flac" else ranges


def _channel_numbers(text):
    """"0,3-5" as [0, 3, 4, 5] (at most the eight channels' worth)."""
    numbers = []
    for item in text.split(","):
        first, _, last = item.partition("-")
        if not first.isdigit() or not (last or first).isdigit() or int(last or first) - int(first) > CHANNELS:
            return text
        numbers.extend(range(int(first), int(last or first) + 1))
    return numbers


# ---- CSV -----------------------------------------------------------------------------------


def _load_csv(path, notes):
    with open(path, "rb") as file:
        raw = file.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ValueError("%s: not UTF-8 text (byte %d): not a CSV file of orvex acquire" % (path, error.start)) from None
    lines = text.split("\n")
    facts = {}
    while lines and lines[0].startswith("#"):
        found = _CSV_FACT.fullmatch(lines.pop(0).rstrip("\r"))
        if found:
            facts[found[1]] = found[2].strip()
    header = lines.pop(0).rstrip("\r").split(",") if lines else [""]
    columns = [_CSV_COLUMN.fullmatch(name) for name in header[1:]]
    if header[0] != "time_s" or not columns or not all(columns) or len(set(header)) != len(header):
        raise ValueError("%s: the header is not time_s,chN_V,... (each channel once): not a CSV file of "
                         "orvex acquire" % path)
    if lines and lines[-1] != "":
        notes.append("%s: the last row is partial (%r has no line end); it is left out" % (path, lines[-1][:40]))
    rows = lines[:-1]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # numpy's "input contained no data"
        try:
            table = np.loadtxt(rows, delimiter=",", dtype=np.float64, ndmin=2)
        except ValueError as error:
            raise ValueError("%s: a row is not %d numbers (%s)" % (path, len(header), error)) from None
    table = table.reshape(-1, len(header))
    times = table[:, 0]
    span = times[-1] - times[0] if len(times) > 1 else 0.0
    version = facts.get("format_version", "1")
    if not version.isdigit() or int(version) < 1:
        raise ValueError("%s: format_version is %r, not an integer of at least 1" % (path, version))
    channels = tuple(int(c[1]) for c in columns)
    fields = _csv_fields(facts, channels, path)
    if fields.get("sample_rate") is None:
        fields["sample_rate"] = (len(times) - 1) / span if span > 0 and math.isfinite(span) else None
    return Recording(path=path, format="csv", samples=table[:, 1:].astype(np.float32), channels=channels,
                     sets_written=len(table), metadata=facts, format_version=int(version), **fields)


def _csv_value(text):
    """A `#` line's number as a number (an integer where it is one), anything else as it is."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        return text


def _csv_fields(facts, channels, path):
    """The Recording's fields that the `# key: value` lines of a CSV file (--csv-header) state,
    each checked; lists are separated by commas, a scale is FACTOR:OFFSET."""
    count = len(channels)
    typed = {key: _csv_value(facts[key]) for key in ("sample_rate", "requested_rate", "start_time_ns") if key in facts}
    for key in ("start_time", "coupling", "clock", "device", "library_version", "comment"):
        if key in facts:
            typed[key] = facts[key]
    for key in ("channels", "ranges_volts", "calibration_gain", "calibration_offset"):
        if key in facts:
            typed[key] = [_csv_value(item) for item in facts[key].split(",")]
    for key in ("names", "units"):
        if key in facts:
            typed[key] = facts[key].split(",")
    if "scales" in facts:
        typed["scales"] = [[_csv_value(part) for part in item.split(":")] for item in facts["scales"].split(",")]
    checked = _Facts(typed, path + " '#' line")
    if "channels" in typed and checked.channels() != channels:
        checked.refuse("channels", facts["channels"], "the header's channels %s" % ",".join(map(str, channels)))
    calibration = None
    if "calibration_gain" in typed or "calibration_offset" in typed:
        calibration = _calibration_table(typed.get("calibration_gain"), typed.get("calibration_offset"), count, checked,
                                         "calibration")
    return dict(sample_rate=checked.positive("sample_rate"), requested_rate=checked.positive("requested_rate"),
                start_time=checked.text("start_time"), start_time_ns=checked.integer("start_time_ns", least=-(2**63)),
                coupling=checked.text("coupling"), device=checked.text("device"),
                library_version=checked.text("library_version"), calibration=calibration,
                meta={key[5:]: value for key, value in facts.items() if key.startswith("meta.")},
                **checked.channel_facts(count))


_READERS = {
    "hdf5": _load_hdf5,
    "wav": functools.partial(_load_sound, kind="wav"),
    "flac": functools.partial(_load_sound, kind="flac"),
    "raw": _load_raw,
    "csv": _load_csv,
}
