"""What the viewer draws from a recording: the smallest and largest value of each pixel column,
and the statistics and spectrum of a span.

One pass over the file at opening reduces it to an overview of about 2^18 bins per channel
(their minimum and maximum). A view that spans at least two bins per pixel column is drawn from
the overview; a narrower one reads its own sets, which are then at most a few per cent of the
file.
"""

import math
import warnings
from typing import NamedTuple

import numpy as np

OVERVIEW_BINS = 1 << 18
SPECTRUM_SEGMENT_SETS = 1 << 14  # the longest segment of a spectrum (its resolution: rate / this)
SPECTRUM_SEGMENTS = 64  # at most this many segments, spread evenly over the span, are averaged


def column_edges(first, count, columns):
    """The first set of each of ``columns`` pixel columns over sets ``first`` to ``first + count
    - 1``, and the end: integers, column j holding sets ``edges[j]`` to ``edges[j + 1] - 1``."""
    return first + (np.arange(columns + 1, dtype=np.int64) * count) // columns


def bin_extremes(samples, size):
    """Minimum and maximum of each run of ``size`` sets of ``samples`` (whose length is a
    multiple of ``size``), per channel, NaN ignored (NaN for a run of NaN only)."""
    bins, width = len(samples) // size, samples.shape[1]
    if bins == 0:
        empty = np.empty((0, width), np.float32)
        return empty, empty
    samples = np.ascontiguousarray(samples[:bins * size])
    group = 16 if size % 16 == 0 else 1
    # Reducing over rows of group x width values keeps the reduction's inner loop long (and in
    # vector registers): several times faster than reducing a (bins, size, width) view.
    rows = samples.reshape(bins, size // group, group * width)
    low = rows.min(axis=1).reshape(bins, group, width).min(axis=1)
    high = rows.max(axis=1).reshape(bins, group, width).max(axis=1)
    with_nan = np.flatnonzero(np.isnan(low).any(axis=1))  # min and max carry any NaN of a run
    if len(with_nan):
        runs = samples.reshape(bins, size, width)[with_nan]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # a run of NaN only
            low[with_nan], high[with_nan] = np.nanmin(runs, axis=1), np.nanmax(runs, axis=1)
    return low, high


def column_extremes(samples, edges):
    """Minimum and maximum per column of ``samples``, the columns starting at the row indices
    ``edges[:-1]`` (ascending, each column at least one row), NaN ignored."""
    starts = edges[:-1]
    return np.fmin.reduceat(samples, starts, axis=0), np.fmax.reduceat(samples, starts, axis=0)


class Overview:
    """The minimum and maximum of every bin of ``bin_sets`` sets of a source, per channel."""

    def __init__(self, source):
        self.source = source
        sets = source.sets
        self.bin_sets = 1 << max(0, math.ceil(math.log2(max(1, sets) / OVERVIEW_BINS)))
        bins = -(-sets // self.bin_sets)
        width = len(source.facts.channels)
        self.low = np.full((bins, width), np.nan, np.float32)
        self.high = np.full((bins, width), np.nan, np.float32)
        moments = []
        for first_bin, low, high, piece_moments in source.map_pieces(self._piece):
            end = first_bin + len(low)
            np.fmin(self.low[first_bin:end], low, out=self.low[first_bin:end])
            np.fmax(self.high[first_bin:end], high, out=self.high[first_bin:end])
            moments.append(piece_moments + (np.fmin.reduce(low, axis=0), np.fmax.reduce(high, axis=0)))
        # The statistics of the whole recording come with the same pass.
        self.statistics = _statistics(0, sets, moments, width)

    def _piece(self, start, samples):
        """(first bin, minimum, maximum) of the bins a piece touches, and the piece's moments
        for the statistics; a bin cut by the piece's ends is reduced from its part here, and
        joined with the rest when the pieces meet."""
        size = self.bin_sets
        head = min(len(samples), (-start) % size)
        whole = (len(samples) - head) // size * size
        parts, first_bin = [], start // size
        if head:
            parts.append(_extremes_of(samples[:head]))
        if whole:
            parts.append(bin_extremes(samples[head:head + whole], size))
        if head + whole < len(samples):
            parts.append(_extremes_of(samples[head + whole:]))
        return (first_bin, np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts]),
                _moments(samples))

    def columns(self, first, count, columns):
        """What the view of sets ``first`` to ``first + count - 1`` on ``columns`` pixel columns
        draws: ("extremes", edges, low, high), column j holding sets ``edges[j]`` to
        ``edges[j + 1] - 1`` with their minimum ``low[j]`` and maximum ``high[j]`` per channel
        (NaN for a column of gaps only); or, when a column would hold fewer than two sets,
        ("samples", first, samples) to draw them one by one."""
        first = max(0, int(first))
        count = max(0, min(int(count), self.source.sets - first))
        columns = max(1, min(int(columns), count)) if count else 1
        if count < 2 * columns:
            return "samples", first, self.source.read(first, count)
        edges = column_edges(first, count, columns)
        if count >= 2 * self.bin_sets * columns:
            # Whole bins per column (each column spans two or more, so every one gets some):
            # the edges move to the bins' edges, by less than half a column.
            size = self.bin_sets
            bins = edges // size
            bins[-1] = -(-edges[-1] // size)
            low = np.fmin.reduceat(self.low[:bins[-1]], bins[:-1], axis=0)
            high = np.fmax.reduceat(self.high[:bins[-1]], bins[:-1], axis=0)
            edges = np.minimum(bins * size, self.source.sets)
        else:
            low, high = column_extremes(self.source.read(first, count), edges - first)
        return "extremes", edges, low, high


def _extremes_of(samples):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return np.nanmin(samples, axis=0)[None], np.nanmax(samples, axis=0)[None]


class SpanStatistics(NamedTuple):
    """Per channel over a span, in volts: the sets that hold a value, and their mean, RMS, RMS
    about the mean (the AC part), smallest and largest value."""

    first: int
    count: int
    valid: np.ndarray
    mean: np.ndarray
    rms: np.ndarray
    ac_rms: np.ndarray
    low: np.ndarray
    high: np.ndarray


def span_statistics(source, first, count):
    """The statistics of sets ``first`` to ``first + count - 1`` (the rows of gaps left out),
    from one pass over the span."""
    return _statistics(first, count, source.map_pieces(_piece_moments, first, count),
                       len(source.facts.channels))


def _statistics(first, count, pieces, width):
    """SpanStatistics from each piece's (count, mean, squared deviations, minimum, maximum)."""
    valid, mean, m2 = np.zeros(width), np.zeros(width), np.zeros(width)
    low, high = np.full(width, np.nan), np.full(width, np.nan)
    for n, piece_mean, piece_m2, piece_low, piece_high in pieces:
        # Chan's pairwise update: the spread about each piece's own mean is kept exact.
        total = valid + n
        with np.errstate(invalid="ignore", divide="ignore"):
            share = np.where(total > 0, n / np.where(total > 0, total, 1), 0.0)
            delta = piece_mean - mean
            mean = np.where(n > 0, mean + delta * share, mean)
            m2 = np.where(n > 0, m2 + piece_m2 + delta * delta * valid * share, m2)
        valid = total
        low, high = np.fmin(low, piece_low), np.fmax(high, piece_high)
    with np.errstate(invalid="ignore", divide="ignore"):
        variance = np.where(valid > 0, m2 / np.where(valid > 0, valid, 1), np.nan)
        mean = np.where(valid > 0, mean, np.nan)
    return SpanStatistics(first, count, valid.astype(np.int64), mean, np.sqrt(mean * mean + variance),
                          np.sqrt(variance), low, high)


def _piece_moments(start, samples):
    return _moments(samples) + _whole_extremes(samples)


def _moments(samples):
    """(sets with a value, their mean, their sum of squared deviations from it) per channel, in
    float64. Sums run over rows of 16 sets (long inner loops, as in bin_extremes); the
    deviations are taken from the float32 mean, close enough to the true one that the sum of
    their squares is exact to float32 precision."""
    width = samples.shape[1]
    group = 16
    whole = len(samples) // group * group
    rows = np.ascontiguousarray(samples[:whole]).reshape(-1, group * width)
    rest = samples[whole:]
    total = (np.add.reduce(rows, axis=0, dtype=np.float64).reshape(group, width).sum(axis=0)
             + np.add.reduce(rest, axis=0, dtype=np.float64))
    count = float(len(samples))
    if not np.isnan(total).any():
        mean = total / count
        shift = mean.astype(np.float32)
        deviations = rows - np.tile(shift, group)
        np.square(deviations, out=deviations)
        m2 = np.add.reduce(deviations, axis=0, dtype=np.float64).reshape(group, width).sum(axis=0)
        m2 += np.square(rest - shift).sum(axis=0, dtype=np.float64)
        m2 -= count * np.square(mean - shift)  # from the float32 mean to the true one
        return np.full(width, count), mean, np.maximum(m2, 0.0)
    values = samples.astype(np.float64)  # a gap in the piece: the slow way, NaN left out
    present = (~np.isnan(values)).sum(axis=0).astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(present > 0, np.nansum(values, axis=0) / np.where(present > 0, present, 1), 0.0)
    return present, mean, np.nansum(np.square(values - mean), axis=0)


def _whole_extremes(samples):
    """Minimum and maximum of a piece per channel, NaN ignored."""
    whole = len(samples) // 16 * 16
    parts = [_extremes_of(samples[whole:])] if whole < len(samples) else []
    if whole:
        low, high = bin_extremes(samples[:whole], whole)
        parts.append((low, high))
    return (np.fmin.reduce(np.concatenate([p[0] for p in parts]), axis=0),
            np.fmax.reduce(np.concatenate([p[1] for p in parts]), axis=0))


class Spectrum(NamedTuple):
    """The amplitude spectral density (volts / sqrt(Hz)) of each channel over a span: the mean
    of ``segments`` Hann-windowed segments of ``segment_sets`` sets each, with their mean
    removed; NaN for a channel no segment without a gap holds."""

    frequencies: np.ndarray
    density: np.ndarray  # (frequencies, channels)
    segment_sets: int
    segments: np.ndarray  # per channel, the segments averaged


def span_spectrum(source, first, count, rate, gaps=()):
    """The spectrum of sets ``first`` to ``first + count - 1``, from segments that lie between
    the ``gaps`` (first set, length) and overlap by half: the longest segments (a power of two,
    at most SPECTRUM_SEGMENT_SETS) of which at least 4 fit, else the longest of which one fits.
    None without a rate, or when no stretch of at least 16 sets lies between the gaps."""
    if not rate or count < 16:
        return None
    stretches = _stretches(first, count, gaps)
    size, starts = 0, np.empty(0, np.int64)
    for exponent in range(int(math.log2(min(count, SPECTRUM_SEGMENT_SETS))), 3, -1):
        candidate = _segment_starts(stretches, 1 << exponent)
        if len(candidate) >= 4 or (len(candidate) and not len(starts)):
            size, starts = 1 << exponent, candidate
            if len(candidate) >= 4:
                break
    if not len(starts):
        return None
    if len(starts) > SPECTRUM_SEGMENTS:
        starts = starts[np.unique(np.linspace(0, len(starts) - 1, SPECTRUM_SEGMENTS).round().astype(np.int64))]
    window = np.hanning(size)
    width = len(source.facts.channels)
    power, used = np.zeros((size // 2 + 1, width)), np.zeros(width)
    for start in starts:
        values = source.read(int(start), size).astype(np.float64)
        whole = ~np.isnan(values).any(axis=0)  # a channel with a NaN in the segment sits it out
        if not whole.any():
            continue
        values = values[:, whole]
        values -= values.mean(axis=0)
        power[:, whole] += np.square(np.abs(np.fft.rfft(values * window[:, None], axis=0)))
        used[whole] += 1
    with np.errstate(invalid="ignore", divide="ignore"):
        density = power / used / (rate * np.square(window).sum())
    density[1:-1] *= 2  # one-sided: the negative frequencies' share (not at 0 and rate / 2)
    return Spectrum(np.fft.rfftfreq(size, 1.0 / rate), np.sqrt(density), size, used.astype(np.int64))


def _stretches(first, count, gaps):
    """(start, end) of the runs of sets of the span outside the gaps."""
    table = np.array([(g[0], g[0] + g[1]) for g in gaps], np.int64).reshape(-1, 2)
    table = table[(table[:, 1] > first) & (table[:, 0] < first + count)]
    table = table[np.argsort(table[:, 0], kind="stable")]
    ends = np.maximum.accumulate(table[:, 1]) if len(table) else table[:, 1]
    starts = np.concatenate([[first], ends])
    stops = np.concatenate([table[:, 0], [first + count]])
    keep = stops > starts
    return np.column_stack([np.clip(starts[keep], first, first + count), np.clip(stops[keep], first, first + count)])


def _segment_starts(stretches, size):
    """The first sets of segments of ``size`` sets, overlapping by half, inside the stretches."""
    step = size // 2
    lengths = stretches[:, 1] - stretches[:, 0]
    counts = np.where(lengths >= size, (lengths - size) // step + 1, 0)
    within = np.arange(counts.sum(), dtype=np.int64) - np.repeat(np.cumsum(counts) - counts, counts)
    return np.repeat(stretches[:, 0], counts) + step * within
