"""Reading the files that ``orvex acquire`` writes: HDF5, WAV, FLAC, raw float32 and CSV.

``load(path)`` gives every format back as one :class:`Recording`: the samples in volts on the
stream's timeline (row n is set n), the facts of the recording and its gaps. HDF5 needs h5py and
WAV/FLAC need soundfile; both are imported only when such a file is loaded.
"""

import dataclasses
import functools
import importlib
import json
import os
import re
import warnings
from typing import NamedTuple, Optional

import numpy as np

FORMATS = ("hdf5", "wav", "flac", "raw", "csv")
FLAC_FULL_SCALE = 8388607  # the largest 24-bit code: full scale of the range

# Files are read in pieces of this many sets, so that converting them to volts takes little
# more memory than the result.
_READ_SETS = 1 << 18

_SIGNATURES = ((b"\x89HDF\r\n\x1a\n", "hdf5"), (b"RIFF", "wav"), (b"RF64", "wav"), (b"fLaC", "flac"),
               (b"time_s,", "csv"))
_EXTENSIONS = {".h5": "hdf5", ".hdf5": "hdf5", ".wav": "wav", ".flac": "flac", ".raw": "raw", ".f32": "raw",
               ".bin": "raw", ".csv": "csv"}

# The comment the tool writes into WAV and FLAC files, the only facts there without the side file:
# "sample rate 50000.000000 S/s; channels 0,3; range 10 V; coupling dc; ..."
_SOUND_COMMENT = re.compile(r"sample rate (?P<rate>[0-9.]+) S/s; channels (?P<channels>[0-9,-]+); "
                            r"range (?P<range>[0-9.]+) V; coupling (?P<coupling>\w+)")
_CSV_COLUMN = re.compile(r"ch([0-7])_V")


class RecordingWarning(UserWarning):
    """A recording was loaded without some of its facts (its side file is missing) or with a
    damaged end (a partial last row)."""


class Gap(NamedTuple):
    """A run of sets lost on the host: rows ``first_set`` to ``first_set + length - 1``.
    ``estimated``: the length is an estimate rather than exact."""

    first_set: int
    length: int
    estimated: bool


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

    def __repr__(self):
        gaps = "gaps unknown" if self.gaps is None else "%d gaps" % len(self.gaps)
        rate = "rate unknown" if self.sample_rate is None else "%g S/s" % self.sample_rate
        return "<Recording %s (%s): %d sets x channels %s, %s, %s>" % (
            self.path, self.format, len(self.samples), list(self.channels), rate, gaps)


def load(path, format=None):
    """Reads a file written by ``orvex acquire`` and returns a :class:`Recording`.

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
      lost sets, whose places are then unknown, read as 0 V.
    - CSV: the channels from the header; the rate is derived from the time column.

    Raises FileNotFoundError for a missing file (or a raw file's missing side file),
    ModuleNotFoundError naming the Debian package when h5py or soundfile is not installed, and
    ValueError for a file that is not such a recording.
    """
    path = os.fspath(path)
    kind = _format_of(path, format)
    notes = []  # what the reader could not give, told as warnings from here
    recording = _READERS[kind](path, notes)
    for note in notes:
        warnings.warn(note, RecordingWarning, stacklevel=2)
    return recording


def _format_of(path, format):
    if format is not None:
        if format not in FORMATS:
            raise ValueError("format: allows one of %s, got %r" % (", ".join(FORMATS), format))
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
    # SWMR reading also opens a file still being recorded, or one whose writer was killed.
    try:
        return h5py.File(path, "r", libver="latest", swmr=True)
    except OSError:
        return h5py.File(path, "r")


def _load_hdf5(path, notes):
    h5py = _import("h5py", "python3-h5py", "HDF5")
    with _open_hdf5(h5py, path) as file:
        samples = file.get("samples")
        if not isinstance(samples, h5py.Dataset) or samples.ndim != 2:
            raise ValueError("%s: no two-dimensional /samples dataset: not a recording of orvex acquire" % path)
        data = samples[...].astype(np.float32, copy=False)
        gap_rows = file["gaps"][...] if "gaps" in file else np.empty((0, 3), np.int64)
        attrs = {name: _plain(value) for name, value in file.attrs.items()}
    channels = tuple(int(c) for c in attrs.get("channels", range(data.shape[1])))
    if len(channels) != data.shape[1]:
        raise ValueError("%s: /samples has %d columns, the attribute channels names %d"
                         % (path, data.shape[1], len(channels)))
    calibration = attrs.get("calibration")
    return Recording(
        path=path, format="hdf5", samples=data, channels=channels,
        sample_rate=_number(attrs.get("sample_rate")), requested_rate=_number(attrs.get("requested_rate")),
        range_volts=_number(attrs.get("range_volts")), coupling=attrs.get("coupling"),
        calibration=None if calibration is None else np.array(calibration, np.float64).reshape(-1, 2),
        start_time=attrs.get("start_time"), start_time_ns=attrs.get("start_time_ns"),
        device=attrs.get("device"), library_version=attrs.get("library_version"),
        sets_written=len(data), complete=_flag(attrs.get("complete")),
        end=attrs.get("end") or None,  # "" while recording, as the side file leaves it out
        gaps=tuple(Gap(int(first), int(length), bool(estimated)) for first, length, estimated in gap_rows),
        metadata=attrs)


def _number(value):
    return None if value is None else float(value)


def _flag(value):
    return None if value is None else bool(value)


# ---- the side file, raw, WAV and FLAC ------------------------------------------------------


def _side_file(path):
    """The side file's object, or None when there is none."""
    side_path = path + ".json"
    try:
        with open(side_path, encoding="utf-8") as file:
            side = json.load(file)
    except FileNotFoundError:
        return None
    except (ValueError, UnicodeDecodeError) as error:
        raise ValueError("%s: not a side file of orvex acquire (%s)" % (side_path, error)) from None
    if not isinstance(side, dict) or not isinstance(side.get("channels"), list) or "scale" not in side:
        raise ValueError("%s: not a side file of orvex acquire (no channels or scale)" % side_path)
    return side


def _side_fields(side):
    """The Recording's fields that a side file gives."""
    calibration = side.get("calibration") or {}
    count = len(side["channels"])
    gains, offsets = calibration.get("gain", [1] * count), calibration.get("offset", [0] * count)
    table = np.array([[np.nan if v is None else v for v in pair] for pair in zip(gains, offsets)],
                     np.float64).reshape(-1, 2)
    return dict(
        channels=tuple(int(c) for c in side["channels"]), sample_rate=_number(side.get("sample_rate")),
        requested_rate=_number(side.get("requested_rate")), range_volts=_number(side.get("range_volts")),
        coupling=side.get("coupling"), calibration=table, start_time=side.get("start_time"),
        start_time_ns=side.get("start_time_ns"), device=side.get("device"),
        library_version=side.get("library_version"), sets_written=side.get("sets_written"),
        complete=_flag(side.get("complete")), end=side.get("end"),
        gaps=tuple(Gap(int(g["first_set"]), int(g["length"]), bool(g["estimated"])) for g in side.get("gaps", [])),
        metadata=side)


def _fill_gaps(samples, gaps):
    for gap in gaps or ():
        samples[gap.first_set:gap.first_set + gap.length] = np.nan


def _load_raw(path, notes):
    values = np.fromfile(path, "<f4")
    side = _side_file(path)
    if side is None:
        raise FileNotFoundError("%s: a raw file needs its side file %s.json, which says its channels and rate"
                                % (path, path))
    fields = _side_fields(side)
    width = len(fields["channels"])
    whole = len(values) - len(values) % width
    if whole != len(values):
        notes.append("%s: the last row is partial (%d of %d values); it is left out"
                     % (path, len(values) - whole, width))
    samples = values[:whole].reshape(-1, width).astype(np.float32, copy=False)
    return Recording(path=path, format="raw", samples=samples, **fields)


def _load_sound(path, notes, kind):
    soundfile = _import("soundfile", "python3-soundfile", kind.upper())
    side = _side_file(path)
    with soundfile.SoundFile(path) as sound:
        if side is None:
            fields, scale = _fields_from_comment(path, kind, sound)
            notes.append("%s: no side file %s.json; the rate, channels, range and coupling are taken from the "
                         "file's comment, its gaps, start and calibration are unknown, and lost sets read as 0 V"
                         % (path, path))
        else:
            fields, scale = _side_fields(side), float(side["scale"])
        if len(fields["channels"]) != sound.channels:
            raise ValueError("%s holds %d channels, its %s names %d" % (
                path, sound.channels, "comment" if side is None else "side file", len(fields["channels"])))
        samples = _read_volts(sound, kind, scale)
    _fill_gaps(samples, fields.get("gaps"))
    return Recording(path=path, format=kind, samples=samples, **fields)


def _read_volts(sound, kind, scale):
    """The whole file in volts, float32 (sets, channels); the conversion in float64."""
    samples = np.empty((max(sound.frames, 0), sound.channels), np.float32)
    done = 0
    while True:
        if kind == "flac":  # the 24-bit code in the upper bits of an int32
            piece = sound.read(_READ_SETS, dtype="int32", always_2d=True) >> 8
        else:
            piece = sound.read(_READ_SETS, dtype="float32", always_2d=True)
        if not len(piece):
            break
        if done + len(piece) > len(samples):
            samples = np.concatenate([samples[:done], np.empty_like(piece, np.float32)])
        samples[done:done + len(piece)] = np.multiply(piece, scale, dtype=np.float64)
        done += len(piece)
    return samples[:done]


def _fields_from_comment(path, kind, sound):
    found = _SOUND_COMMENT.search(sound.comment or "")
    if found is None:
        raise ValueError("%s: its side file %s.json is missing and the file's comment does not say its range, "
                         "so its samples cannot be given in volts" % (path, path))
    range_volts = float(found["range"])
    fields = dict(channels=tuple(_channel_numbers(found["channels"])), sample_rate=float(found["rate"]),
                  range_volts=range_volts, coupling=found["coupling"], metadata={"comment": sound.comment})
    return fields, range_volts / FLAC_FULL_SCALE if kind == "flac" else range_volts


def _channel_numbers(text):
    """"0,3-5" as [0, 3, 4, 5]."""
    numbers = []
    for item in text.split(","):
        first, _, last = item.partition("-")
        numbers.extend(range(int(first), int(last or first) + 1))
    return numbers


# ---- CSV -----------------------------------------------------------------------------------


def _load_csv(path, notes):
    with open(path, encoding="utf-8") as file:
        header = file.readline().rstrip("\n").split(",")
    columns = [_CSV_COLUMN.fullmatch(name) for name in header[1:]]
    if header[0] != "time_s" or not columns or not all(columns):
        raise ValueError("%s: the header is not time_s,chN_V,...: not a CSV file of orvex acquire" % path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # numpy's "input contained no data"
        table = np.loadtxt(path, delimiter=",", skiprows=1, dtype=np.float64, ndmin=2)
    table = table.reshape(-1, len(header))
    times = table[:, 0]
    span = times[-1] - times[0] if len(times) > 1 else 0.0
    return Recording(path=path, format="csv", samples=table[:, 1:].astype(np.float32),
                     channels=tuple(int(c[1]) for c in columns),
                     sample_rate=(len(times) - 1) / span if span > 0 else None,
                     sets_written=len(table))


_READERS = {
    "hdf5": _load_hdf5,
    "wav": functools.partial(_load_sound, kind="wav"),
    "flac": functools.partial(_load_sound, kind="flac"),
    "raw": _load_raw,
    "csv": _load_csv,
}
