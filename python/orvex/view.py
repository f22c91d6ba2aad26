"""Looks at a recording of ``orvex acquire``: ``python3 -m orvex.view FILE``.

Opens any file the tool writes (HDF5, raw, WAV, FLAC, CSV) in a window: every channel over the
whole recording, drawn as the smallest and largest value of each pixel column, with zoom and
scroll; gaps shaded by their cause, clipping marked, names and units, the recording's facts in
the title, and the spectrum and RMS of each channel over a chosen span. ``--png FILE.png``
writes the same picture to a file instead, without a display. Needs matplotlib (Debian's
python3-matplotlib).
"""

import argparse
import datetime
import math
import os
import sys
import textwrap

import numpy as np

from . import _view_envelope as envelope
from ._view_source import CAUSES, UNKNOWN_CAUSE, RecordingError, WHOLE_FILE_LIMITS, open_recording

# Gap shading by cause, the clipping marks, and the channels' colours (the tab10 colours but red,
# which marks clipping).
SHADED_CAUSES = CAUSES + (UNKNOWN_CAUSE,)
GAP_COLOURS = {"host": "#ffbb78", "device": "#c5b0d5", "network": "#9edae5", UNKNOWN_CAUSE: "#d0d0d0"}
GAP_WORDS = {"host": "lost on the host", "device": "dropped by the device (estimated)",
             "network": "lost on the network", UNKNOWN_CAUSE: "lost (cause not recorded)"}
CLIP_COLOUR = "#d62728"
CHANNEL_COLOURS = ("#1f77b4", "#e86f00", "#2ca02c", "#9467bd", "#8c564b", "#d6409f", "#616161", "#8c8c00")
SPAN_COLOUR = "#888888"

# The picture's layout, in inches (100 pixels each in a PNG).
WIDTH = 16.0
CHANNEL_HEIGHT = 1.25
WINDOW_HEIGHT = 10.0  # the window's height at most (less on a smaller screen): its channels share what is left
LEFT, RIGHT = 1.05, 0.25
TITLE_LINE = 0.2
BOTTOM_PANEL = 3.0
HINT = ("drag: the span of the spectrum and RMS   Esc: the whole recording   wheel: zoom   "
        "\u2190 \u2192: scroll   Home: all   toolbar: zoom, pan")

_PREFIXES = ((1e-9, "n"), (1e-6, "\u00b5"), (1e-3, "m"), (1.0, ""), (1e3, "k"), (1e6, "M"))


def main(argv=None, prog=None, png_option="--png"):
    """The command line; returns the exit status (0 done, 1 the file or the display failed,
    2 a bad argument). ``prog`` and ``png_option`` name the command and its PNG option in
    messages, for a program that runs this one."""
    parser = _parser(prog)
    args = parser.parse_args(argv)
    name = parser.prog
    try:
        span = _parse_span(args.span)
    except ValueError as error:
        print("%s: --span: %s" % (name, error), file=sys.stderr)
        return 2
    try:
        matplotlib = _import_matplotlib()
        if args.png is None:
            _use_window_backend(matplotlib, png_option)
        else:
            matplotlib.use("Agg")
        source = open_recording(args.file, args.format)
    except RecordingError as error:
        print("%s: %s" % (name, error), file=sys.stderr)
        return 1
    try:
        try:
            selection = _span_sets(span, source)
        except ValueError as error:
            print("%s: --span: %s" % (name, error), file=sys.stderr)
            return 2
        if args.png is not None:
            return _write_png(source, selection, args.png, name)
        return _show_window(source, selection, name)
    finally:
        source.close()


def _parser(prog):
    parser = argparse.ArgumentParser(
        prog=prog or "python3 -m orvex.view",
        description="Shows a recording of orvex acquire (HDF5, raw, WAV, FLAC or CSV): every channel over the "
                    "whole recording, gaps shaded by cause, clipping marked, and the spectrum and RMS of a span.",
        epilog="HDF5, raw and WAV files are read in pieces, so that recordings of gigabytes open in seconds; "
               "CSV files are read whole up to %d MB, FLAC files up to %d MB. In the window: drag across the "
               "traces to choose the span of the spectrum and RMS, Esc for the whole recording, the wheel "
               "zooms, the arrow keys scroll, Home shows everything."
               % (WHOLE_FILE_LIMITS["csv"] >> 20, WHOLE_FILE_LIMITS["flac"] >> 20))
    parser.add_argument("file", metavar="FILE", help="the recording")
    parser.add_argument("--png", metavar="FILE.png", help="write the picture to this PNG file instead of opening a "
                                                          "window (no display needed)")
    parser.add_argument("--span", metavar="START:END", help="the span of the spectrum and RMS, in seconds from the "
                                                             "start (either end may be left out; default the whole "
                                                             "recording)")
    parser.add_argument("--format", choices=("hdf5", "wav", "flac", "raw", "csv"),
                        help="what the file holds (default: from its signature and name)")
    return parser


def _import_matplotlib():
    try:
        import matplotlib
    except ImportError:
        raise RecordingError("showing recordings needs matplotlib, which is not installed for %s: install the "
                             "Debian package python3-matplotlib (apt install python3-matplotlib) or pip install "
                             "matplotlib" % sys.executable) from None
    return matplotlib


def _use_window_backend(matplotlib, png_option):
    """Chooses a backend that opens windows (MPLBACKEND's, else Tk, Qt or GTK), or raises
    RecordingError saying why there is none."""
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY") and sys.platform.startswith("linux"):
        raise RecordingError("no display to open a window on (DISPLAY is not set); %s FILE.png writes the "
                             "picture to a file" % png_option)
    chosen = os.environ.get("MPLBACKEND")
    if chosen and chosen.lower() in {b.lower() for b in matplotlib.rcsetup.non_interactive_bk}:
        raise RecordingError("MPLBACKEND=%s draws no windows; %s FILE.png writes the picture to a file"
                             % (chosen, png_option))
    import matplotlib.pyplot as pyplot

    failures = []
    for backend in [chosen] if chosen else ["TkAgg", "QtAgg", "GTK3Agg"]:
        try:
            pyplot.switch_backend(backend)  # loads the backend's toolkit
            return
        except (ImportError, ValueError, RuntimeError) as error:
            failures.append(str(error))
    if any("headless" in failure for failure in failures):  # matplotlib's word for a display that does not answer
        raise RecordingError("the display %s does not answer; %s FILE.png writes the picture to a file"
                             % (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"), png_option))
    raise RecordingError("matplotlib finds no window toolkit here (%s): install python3-tk (apt install "
                         "python3-tk), or write a PNG with %s FILE.png" % (failures[0], png_option))


def _parse_span(text):
    """(start, end) in seconds, either None, from "START:END"."""
    if text is None:
        return None
    start, colon, end = text.partition(":")
    if not colon:
        raise ValueError("allows START:END in seconds from the start, e.g. 1.5:2.5 or 10: (got %r)" % text)
    values = []
    for part in (start, end):
        part = part.strip()
        try:
            value = float(part) if part else None
        except ValueError:
            value = math.nan
        if value is not None and not math.isfinite(value):
            raise ValueError("allows START:END in seconds from the start, e.g. 1.5:2.5 or 10: (got %r)" % text)
        values.append(value)
    if values[0] is not None and values[1] is not None and values[1] <= values[0]:
        raise ValueError("its end must come after its start (got %r)" % text)
    return tuple(values)


def _span_sets(span, source):
    """(first set, count) of the sets sampled from ``start`` up to before ``end`` seconds; the
    whole recording for None."""
    if span is None or source.sets == 0:
        return 0, source.sets
    rate = source.facts.sample_rate or 1.0
    first = 0 if span[0] is None else max(0, int(math.ceil(span[0] * rate - 1e-9)))
    end = source.sets if span[1] is None else min(source.sets, int(math.ceil(span[1] * rate - 1e-9)))
    if end - first < 1:
        raise ValueError("holds no set of the recording, which lasts %.6g s" % (source.sets / rate))
    return first, end - first


def _write_png(source, selection, path, name):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(WIDTH, 1.0), dpi=100)
    FigureCanvasAgg(figure)
    viewer = Viewer(figure, source, selection, interactive=False)
    viewer.draw_view()
    try:
        figure.savefig(path, dpi=100, format="png")
    except OSError as error:
        print("%s: cannot write %s: %s" % (name, path, error.strerror or error), file=sys.stderr)
        return 1
    return 0


def _show_window(source, selection, name):
    import matplotlib.pyplot as pyplot

    for key, taken in (("keymap.back", ("left",)), ("keymap.forward", ("right",))):
        pyplot.rcParams[key] = [k for k in pyplot.rcParams[key] if k not in taken]
    try:
        figure = pyplot.figure(figsize=(WIDTH, 1.0), dpi=100)
    except Exception as error:  # the toolkit's own error: a display that does not answer, ...
        print("%s: cannot open a window on the display %s: %s" % (name, os.environ.get("DISPLAY", ""), error),
              file=sys.stderr)
        return 1
    figure.canvas.manager.set_window_title("%s - orvex.view" % os.path.basename(source.facts.path))
    width, height = WIDTH, WINDOW_HEIGHT
    screen = _screen_inches(figure)
    if screen is not None:  # room for the toolbar and the window's frame
        width, height = min(width, screen[0] - 0.2), min(height, screen[1] - 1.3)
    viewer = Viewer(figure, source, selection, interactive=True, size=(width, height))
    viewer.draw_view()
    pyplot.show()
    return 0


def _screen_inches(figure):
    """The screen's width and height in inches at the figure's resolution, where the window's
    toolkit tells it (Tk, Qt); None elsewhere."""
    window = getattr(figure.canvas.manager, "window", None)
    try:
        if hasattr(window, "winfo_screenwidth"):  # Tk
            pixels = window.winfo_screenwidth(), window.winfo_screenheight()
        else:
            geometry = window.screen().availableGeometry()  # Qt
            pixels = geometry.width(), geometry.height()
    except Exception:  # a toolkit that does not say: the default size
        return None
    return pixels[0] / figure.dpi, pixels[1] / figure.dpi


class Viewer:
    """The figure of one recording: a trace per channel, the facts above, the spectrum and
    statistics of the chosen span below. Redraws the traces whenever the time axis changes."""

    def __init__(self, figure, source, selection, interactive, size=(WIDTH, WINDOW_HEIGHT)):
        """``size``: the width and, for a window, the largest height in inches."""
        self.figure, self.source, self.facts = figure, source, source.facts
        self.width, self.window_height = size
        self.interactive = interactive
        self.rate = self.facts.sample_rate or 1.0
        self.overview = envelope.Overview(source)
        self.levels = [self.facts.full_scale(column) for column in range(len(self.facts.channels))]
        self._refreshing = False
        self._initial_span_partial = tuple(selection) != (0, source.sets)
        self._lay_out()
        self._draw_facts()
        self._span_patches = []
        self.select(*selection)
        if interactive:
            self._connect()

    # ---- layout ----------------------------------------------------------------------------

    def _lay_out(self):
        facts, figure = self.facts, self.figure
        count = max(1, len(facts.channels))
        self.title_lines = self._title_lines()
        title = 0.25 + TITLE_LINE * len(self.title_lines) + 0.35  # and the legend's row
        hint = 0.3 if self.interactive else 0.0
        gap_after_traces = 0.8  # the time axis' labels and the span's heading
        traces = count * CHANNEL_HEIGHT if count > 1 else 2.5
        bottom = BOTTOM_PANEL
        if self.interactive:  # on a small screen the traces shrink to 0.38 inches each, then the spectrum
            room = self.window_height - title - hint - gap_after_traces - 0.5
            traces = min(traces, max(count * 0.38, room - BOTTOM_PANEL))
            bottom = min(BOTTOM_PANEL, max(1.6, room - traces))
        height = title + traces + gap_after_traces + bottom + 0.45 + hint
        width = self.width
        figure.set_size_inches(width, height, forward=True)
        self.height = height

        def box(left, top, width, tall):  # inches from the top left to figure fractions
            return [left / self.width, 1 - (top + tall) / height, width / self.width, tall / height]

        row = traces / count
        self.axes = []
        for column in range(count):
            share = self.axes[0] if self.axes else None
            axes = figure.add_axes(box(LEFT, title + column * row, width - LEFT - RIGHT, row - 0.08), sharex=share)
            axes.tick_params(labelsize=8, labelbottom=column == count - 1)
            axes.yaxis.get_major_formatter().set_useOffset(False)
            axes.margins(x=0)
            self.axes.append(axes)
        self.axes[-1].set_xlabel("seconds from the start" if facts.sample_rate else "set", fontsize=9)
        bottom_top = title + traces + gap_after_traces
        # The table gets the width of its longest line at 8 points (up to half the width), the
        # spectrum the rest.
        inside = width - LEFT - RIGHT
        table_width = min(0.5 * inside, max(0.4 * inside, self._table_characters() * 0.6 * 8 / 72))
        spectrum_width = inside - table_width - 0.6
        self.spectrum_axes = figure.add_axes(box(LEFT, bottom_top + 0.3, spectrum_width, bottom - 0.65))
        self.table_axes = figure.add_axes(box(LEFT + spectrum_width + 0.6, bottom_top + 0.3, table_width,
                                              bottom - 0.5))
        self.table_height = bottom - 0.5
        self.table_width = table_width
        self.table_axes.set_axis_off()
        self.span_heading = figure.text(LEFT / width, 1 - (bottom_top - 0.02) / height, "", fontsize=10,
                                        fontweight="bold", va="bottom", ha="left")
        self.title_height = title
        if self.interactive:
            figure.text(LEFT / width, 0.12 / height, HINT, fontsize=8, color="#555555")

    # ---- the facts -------------------------------------------------------------------------

    def _title_lines(self):
        facts = self.facts
        lines = ["%s   (%s%s)" % (os.path.basename(facts.path), facts.format.upper(),
                                   ", format version %d" % facts.format_version if facts.format_version > 1 else "")]
        count = len(facts.channels)
        words = ["%d channel%s (%s)" % (count, "" if count == 1 else "s", _channel_list(facts.channels))]
        if facts.sample_rate:
            rate = "%s S/s" % _number(facts.sample_rate)
            if facts.requested_rate and abs(facts.requested_rate - facts.sample_rate) > 1e-9 * facts.sample_rate:
                rate += " (%s asked)" % _number(facts.requested_rate)
            words.append(rate)
        ranges = sorted({r for r in facts.ranges if r})
        if len(ranges) == 1:
            words.append("%g V range" % ranges[0])
        elif ranges:
            words.append("ranges %s V" % ", ".join("%g" % r for r in ranges))
        if facts.coupling:
            words.append("%s coupling" % facts.coupling)
        if facts.calibration is not None:
            table = facts.calibration
            words.append("calibrated" if np.any(np.isfinite(table) & (table != [1.0, 0.0])) else "uncalibrated")
        duration = "%s sets" % format(facts.sets, ",")
        if facts.sample_rate:
            duration = "%s s, %s" % (self._seconds(facts.sets / facts.sample_rate), duration)
        words.append(duration)
        lines.append("   ".join(words))
        second = ["start %s" % _start_text(facts)] if facts.start_time or facts.start_time_ns is not None else []
        if facts.device:
            second.append("device: %s" % facts.device)
        if facts.end:
            second.append("%s: %s" % ("ended" if facts.complete is not False else "ended early", facts.end))
        elif facts.complete is False:
            second.append("not complete: still being recorded, or its writer was stopped")
        if second:
            lines.append("   ".join(second))
        lines.append(self._losses_text())
        lines.append(self._clipping_text())
        if facts.meta:
            lines.append("meta: " + "   ".join("%s=%s" % (key, facts.meta[key]) for key in sorted(facts.meta)))
        if facts.comment:
            lines.append("comment: %s" % facts.comment)
        width = int((self.width - LEFT - RIGHT) * 72 / (9 * 0.55))
        wrapped = []
        for index, line in enumerate(lines):
            wrapped.extend(textwrap.wrap(line, width) if index else [line])
        return wrapped

    def _losses_text(self):
        gaps = self.facts.gaps
        if gaps is None:
            return "losses: unknown (the file does not list its gaps: lost sets read as 0 V)"
        if not gaps:
            return "losses: none" + (" (no empty rows; the file does not list its gaps)"
                                     if self.facts.gaps_from_rows else "")
        parts = []
        for cause in SHADED_CAUSES:
            mine = [g for g in gaps if g.cause == cause]
            if mine:
                lost = sum(g.length for g in mine)
                parts.append("%s set%s %s in %s" % (format(lost, ","), "" if lost == 1 else "s", GAP_WORDS[cause],
                                                  _gaps_text(len(mine))))
        found = " (the file's empty rows: it does not list its gaps)" if self.facts.gaps_from_rows else ""
        if len(parts) == 1:
            return "losses%s: %s" % (found, parts[0])
        return "losses%s: %s sets in %s: %s" % (found, format(sum(g.length for g in gaps), ","), _gaps_text(len(gaps)),
                                                "; ".join(parts))

    def _clipping_text(self):
        facts = self.facts
        if facts.clipped is None:
            known = any(level is not None for level in self.levels)
            return "clipping: not counted in this file" + ("; values at full scale are marked in red" if known else "")
        parts = []
        for column, count in enumerate(facts.clipped):
            if count:
                part = "%s %s sample%s" % (facts.names[column], format(count, ","), "" if count == 1 else "s")
                first = facts.first_clipped[column] if facts.first_clipped else None
                if first is not None:
                    part += " from %s" % self._time_text(first)
                parts.append(part)
        return "clipping: " + (", ".join(parts) if parts else "none")

    def _time_text(self, set_number):
        if self.facts.sample_rate:
            return "%s s" % self._seconds(set_number / self.facts.sample_rate)
        return "set %s" % format(set_number, ",")

    def _seconds(self, seconds):
        """Seconds to one set's time, at most microseconds."""
        decimals = min(6, max(0, int(math.ceil(math.log10(self.rate))))) if self.facts.sample_rate else 0
        return "%.*f" % (decimals, seconds)

    def _draw_facts(self):
        figure, height = self.figure, self.height
        top = 1 - 0.18 / height
        for index, line in enumerate(self.title_lines):
            figure.text(LEFT / self.width, top - index * TITLE_LINE / height, line, va="top", ha="left",
                        fontsize=12 if index == 0 else 9, fontweight="bold" if index == 0 else "normal",
                        color="#222222" if index == 0 else "#333333")
        self._draw_legend(1 - (0.25 + TITLE_LINE * len(self.title_lines) + 0.05) / height)
        facts = self.facts
        self.lines, self.clip_lines, self.gap_shades, self.clip_marks, self.level_lines = [], [], [], [], []
        from matplotlib.collections import PolyCollection

        for column, axes in enumerate(self.axes):
            colour = CHANNEL_COLOURS[column % len(CHANNEL_COLOURS)]
            shades = {}
            for cause in SHADED_CAUSES:
                shades[cause] = PolyCollection([], facecolors=GAP_COLOURS[cause], edgecolors="none",
                                               transform=axes.get_xaxis_transform(), zorder=1)
                axes.add_collection(shades[cause], autolim=False)
            self.gap_shades.append(shades)
            marks = PolyCollection([], facecolors=CLIP_COLOUR, edgecolors="none",
                                   transform=axes.get_xaxis_transform(), zorder=4)
            axes.add_collection(marks, autolim=False)
            self.clip_marks.append(marks)
            (line,) = axes.plot([], [], color=colour, linewidth=0.8, zorder=3, solid_joinstyle="miter")
            self.lines.append(line)
            (clipped,) = axes.plot([], [], color=CLIP_COLOUR, linewidth=1.4, zorder=3.5)
            self.clip_lines.append(clipped)
            self.level_lines.append([axes.axhline(np.nan, color=CLIP_COLOUR, linewidth=0.7, linestyle=":",
                                                  zorder=2, visible=False) for _ in range(2)])
            unit = facts.units[column]
            axes.set_ylabel(unit, fontsize=9)
            label = facts.names[column]
            if label != "ch%d" % facts.channels[column]:
                label = "ch%d  %s" % (facts.channels[column], label)
            axes.text(0.004, 0.9, label, transform=axes.transAxes, va="top", ha="left", fontsize=9,
                      fontweight="bold", color=colour, zorder=5,
                      bbox=dict(facecolor="white", edgecolor="none", alpha=0.75, pad=1.5))
            axes.text(0.996, 0.9, self._channel_note(column), transform=axes.transAxes, va="top", ha="right",
                      fontsize=8, color=CLIP_COLOUR if self._clipped(column) else "#444444", zorder=5,
                      bbox=dict(facecolor="white", edgecolor="none", alpha=0.75, pad=1.5))
            axes.format_coord = self._coordinates(column)

    def _draw_legend(self, y):
        from matplotlib.patches import Patch

        causes = {g.cause for g in self.facts.gaps or ()}
        handles = [Patch(facecolor=GAP_COLOURS[c], label="gap: %s" % GAP_WORDS[c]) for c in SHADED_CAUSES
                   if c in causes]
        if any(self._clipped(column) for column in range(len(self.facts.channels))):
            handles.append(Patch(facecolor=CLIP_COLOUR, label="clipped (at full scale)"))
        if self.interactive or self._initial_span_partial:
            handles.append(Patch(facecolor=SPAN_COLOUR, alpha=0.3, label="span of the spectrum and RMS"))
        if not handles:
            return
        self.figure.legend(handles=handles, loc="upper left", bbox_to_anchor=(LEFT / self.width - 0.004, y),
                           ncol=len(handles),
                           fontsize=8, frameon=False, handlelength=1.6, columnspacing=1.6)

    def _clipped(self, column):
        clipped = self.facts.clipped
        if clipped is not None:
            return clipped[column] > 0
        low, high = self.overview.statistics.low[column], self.overview.statistics.high[column]
        return self._at_full_scale(column, np.array([low]), np.array([high]))[0]

    def _channel_note(self, column):
        facts = self.facts
        words = []
        if facts.ranges[column]:
            words.append("%g V range" % facts.ranges[column])
        factor, offset = facts.scales[column]
        if (factor, offset) != (1.0, 0.0):
            shift = " %s %.6g" % ("-" if offset < 0 else "+", abs(offset)) if offset else ""
            words.append("%s = V \u00d7 %.6g%s" % (facts.units[column], factor, shift))
        if facts.clipped is not None and facts.clipped[column]:
            first = facts.first_clipped[column] if facts.first_clipped else None
            words.append("clipped: %s sample%s%s" % (format(facts.clipped[column], ","),
                                                     "" if facts.clipped[column] == 1 else "s",
                                                     "" if first is None else " from %s" % self._time_text(first)))
        elif facts.clipped is None and self._clipped(column):
            words.append("reaches full scale")
        return "   ".join(words)

    def _coordinates(self, column):
        facts = self.facts

        def text(x, y):
            place = ("t = %.6f s (set %s)" % (x, format(int(round(x * self.rate)), ","))
                     if facts.sample_rate else "set %s" % format(int(round(x)), ","))
            return "%s   %s = %.7g %s" % (place, facts.names[column], y, facts.units[column])
        return text

    # ---- the traces ------------------------------------------------------------------------

    def _pixel_columns(self):
        width = self.axes[0].get_window_extent().width
        return max(16, int(round(width)))

    def _visible_sets(self):
        low, high = self.axes[0].get_xlim()
        first = max(0, int(math.floor(low * self.rate)))
        end = min(self.source.sets, int(math.ceil(high * self.rate)) + 1)
        return first, max(0, end - first)

    def draw_view(self, first=None, count=None):
        """Draws the traces of sets ``first`` to ``first + count - 1`` (the whole recording by
        default) and sets the time axis to them."""
        if first is None:
            first, count = 0, self.source.sets
        self._refreshing = True
        try:
            end = first + count
            self.axes[0].set_xlim((first - 0.5) / self.rate, (max(end, first + 1) - 0.5) / self.rate)
        finally:
            self._refreshing = False
        self._refresh(first, count)

    def _refresh(self, first, count):
        facts = self.facts
        kind, *view = self.overview.columns(first, count, self._pixel_columns())
        if kind == "samples":
            start, samples = view
            edges = np.arange(start, start + len(samples) + 1, dtype=np.int64)
            low = high = samples
            times = np.arange(start, start + len(samples)) / self.rate
        else:
            edges, low, high = view
            times = (edges[:-1] + edges[1:] - 1) / 2.0 / self.rate
        for column, axes in enumerate(self.axes):
            factor, offset = facts.scales[column]
            column_low = low[:, column].astype(np.float64) * factor + offset
            column_high = high[:, column].astype(np.float64) * factor + offset
            if factor < 0:
                column_low, column_high = column_high, column_low
            if kind == "samples":
                x, y = times, column_low
                self.lines[column].set_marker("." if len(times) < 400 else "")
            else:  # each column drawn as a stroke from its minimum to its maximum
                x, y = np.repeat(times, 2), np.column_stack([column_low, column_high]).ravel()
                self.lines[column].set_marker("")
            self.lines[column].set_data(x, y)
            clipped = self._at_full_scale(column, low[:, column], high[:, column])
            self.clip_marks[column].set_verts(self._runs(edges, clipped, 0.95, 1.0))
            # the clipped columns (or samples) again in red over the trace
            if clipped.any():
                self.clip_lines[column].set_data(x, np.where(np.repeat(clipped, len(x) // len(clipped)), y, np.nan))
                self.clip_lines[column].set_marker("." if kind == "samples" else "")
            else:
                self.clip_lines[column].set_data([], [])
            self._show_levels(column, clipped.any())
            self._fit_height(axes, column_low, column_high, column)
        self._shade_gaps(edges)

    def _at_full_scale(self, column, low, high):
        levels = self.levels[column]
        if levels is None:
            return np.zeros(len(low), bool)
        bottom, top = levels
        tolerance = (top - bottom) / (2 * 16777215.0)  # half a code
        with np.errstate(invalid="ignore"):
            return (np.asarray(high) >= top - tolerance) | (np.asarray(low) <= bottom + tolerance)

    def _show_levels(self, column, shown):
        levels = self.levels[column]
        factor, offset = self.facts.scales[column]
        for line, level in zip(self.level_lines[column], levels or (np.nan, np.nan)):
            line.set_ydata([level * factor + offset] * 2)
            line.set_visible(bool(shown))

    def _fit_height(self, axes, low, high, column):
        finite = np.isfinite(low) & np.isfinite(high)
        if not finite.any():
            axes.set_ylim(-1, 1)
            return
        bottom, top = float(low[finite].min()), float(high[finite].max())
        spread = top - bottom
        if spread <= 0:
            spread = max(abs(top) * 1e-4, 1e-6)
            bottom, top = bottom - spread / 2, top + spread / 2
        axes.set_ylim(bottom - 0.06 * spread, top + 0.22 * spread)  # room for the labels at the top

    def _runs(self, edges, marked, bottom, top):
        """Rectangles (in seconds x axes height) over the runs of marked columns."""
        if not marked.any():
            return []
        padded = np.concatenate([[False], marked, [False]])
        changes = np.flatnonzero(padded[1:] != padded[:-1])
        starts, ends = changes[::2], changes[1::2]
        left, right = (edges[starts] - 0.5) / self.rate, (edges[ends] - 0.5) / self.rate
        return [[(a, bottom), (a, top), (b, top), (b, bottom)] for a, b in zip(left, right)]

    def _shade_gaps(self, edges):
        gaps = self.facts.gaps or ()
        first, end = edges[0], edges[-1]
        for cause in SHADED_CAUSES:
            mine = [(g.first_set, g.first_set + g.length) for g in gaps if g.cause == cause]
            table = np.array(mine, np.int64).reshape(-1, 2)
            table = table[(table[:, 1] > first) & (table[:, 0] < end)]
            marked = np.zeros(len(edges) - 1, bool)
            if len(table):
                # the columns each gap touches: at least one, so that a short gap stays visible
                low = np.searchsorted(edges, table[:, 0], "right") - 1
                high = np.searchsorted(edges, table[:, 1], "left") - 1
                low, high = np.clip(low, 0, len(marked) - 1), np.clip(np.maximum(high, low), 0, len(marked) - 1)
                counts = np.zeros(len(marked) + 1, np.int64)
                np.add.at(counts, low, 1)
                np.add.at(counts, high + 1, -1)
                marked = np.cumsum(counts[:-1]) > 0
            runs = self._runs(edges, marked, 0.0, 1.0)
            for shades in self.gap_shades:
                shades[cause].set_verts(runs)

    # ---- the span: spectrum and statistics ----------------------------------------------------

    def select(self, first, count):
        """Makes sets ``first`` to ``first + count - 1`` the span of the spectrum and RMS."""
        whole = first == 0 and count == self.source.sets
        if whole:
            statistics = self.overview.statistics
        else:
            statistics = envelope.span_statistics(self.source, first, count)
        gaps = [(g.first_set, g.length) for g in self.facts.gaps or ()]
        spectrum = envelope.span_spectrum(self.source, first, count, self.facts.sample_rate, gaps)
        for patch in self._span_patches:
            patch.remove()
        self._span_patches = []
        if not whole:
            for axes in self.axes:
                self._span_patches.append(axes.axvspan((first - 0.5) / self.rate, (first + count - 0.5) / self.rate,
                                                       facecolor=SPAN_COLOUR, alpha=0.18, edgecolor=SPAN_COLOUR,
                                                       linewidth=0.8, zorder=0))
        self.span_heading.set_text("Span: %s" % self._span_text(first, count, whole))
        self._draw_spectrum(spectrum)
        self._draw_table(statistics)

    def _span_text(self, first, count, whole):
        if self.facts.sample_rate:
            text = "%s to %s s (%s sets)" % (self._seconds(first / self.rate),
                                             self._seconds((first + count) / self.rate), format(count, ","))
        else:
            text = "sets %s to %s" % (format(first, ","), format(first + count - 1, ","))
        return ("the whole recording, " if whole else "") + text

    def _draw_spectrum(self, spectrum):
        axes, facts = self.spectrum_axes, self.facts
        axes.clear()
        axes.tick_params(which="both", labelsize=8)
        if spectrum is None:
            axes.text(0.5, 0.5, "no spectrum: %s" % ("no stretch of 16 sets without a gap in the span"
                                                     if facts.sample_rate else "the file does not give its rate"),
                      transform=axes.transAxes, ha="center", va="center", fontsize=9)
            axes.set_xticks([])
            axes.set_yticks([])
            return
        shown = 0
        # without 0 Hz and the Nyquist frequency, whose one-sided densities are not doubled
        frequencies, densities = _plot_columns(spectrum.frequencies[1:-1], spectrum.density[1:-1],
                                               int(axes.get_window_extent().width))
        for column in range(len(facts.channels)):
            density = densities[:, column] * abs(facts.scales[column][0])
            if not np.isfinite(density).any():
                continue
            density = np.where(density > 0, density, np.nan)
            label = facts.names[column] if len(set(facts.units)) == 1 else "%s (%s/\u221aHz)" % (
                facts.names[column], facts.units[column])
            axes.plot(frequencies, density, color=CHANNEL_COLOURS[column % len(CHANNEL_COLOURS)], linewidth=0.8,
                      label=label)
            shown += 1
        axes.set_yscale("log")
        axes.set_xlim(0, spectrum.frequencies[-1])
        if spectrum.frequencies[-1] >= 10000:
            from matplotlib.ticker import FuncFormatter

            axes.xaxis.set_major_formatter(FuncFormatter(lambda value, _: "%g" % (value / 1000)))
        units = sorted(set(facts.units))
        axes.set_ylabel("%s/\u221aHz" % units[0] if len(units) == 1 else "per \u221aHz", fontsize=9)
        axes.set_xlabel("kHz" if spectrum.frequencies[-1] >= 10000 else "Hz", fontsize=9)
        segments = int(spectrum.segments.max()) if len(spectrum.segments) else 0
        axes.set_title("spectral density: the mean of %d Hann window%s of %s sets, %s Hz apart"
                       % (segments, "" if segments == 1 else "s", format(spectrum.segment_sets, ","),
                          _number(self.rate / spectrum.segment_sets)), fontsize=9, loc="left")
        axes.grid(True, which="major", color="#dddddd", linewidth=0.6)
        if shown:
            axes.legend(fontsize=7.5, ncol=min(4, shown), loc="upper right", framealpha=0.8)

    def _table_characters(self):
        """The characters of the table's lines at most: the names, five values of up to 16."""
        return max([len(n[:16]) for n in self.facts.names] + [7]) + 2 + 5 * 16

    def _draw_table(self, statistics):
        axes, facts = self.table_axes, self.facts
        axes.clear()
        axes.set_axis_off()
        names = [facts.names[column][:16] for column in range(len(facts.channels))]
        rows = []
        for column in range(len(facts.channels)):
            factor, offset = facts.scales[column]
            unit = facts.units[column]
            mean = statistics.mean[column] * factor + offset
            ac = statistics.ac_rms[column] * abs(factor)
            rms = math.sqrt(mean * mean + ac * ac) if math.isfinite(mean) and math.isfinite(ac) else math.nan
            low, high = statistics.low[column] * factor + offset, statistics.high[column] * factor + offset
            if factor < 0:
                low, high = high, low
            rows.append([_si(v, unit) for v in (mean, rms, ac, low, high)])
        name_width = max(len(n) for n in names + ["channel"]) + 2
        cell = max(len(c) for c in sum(rows, ["AC RMS"])) + 2
        heading = "%-*s" % (name_width, "channel") + "".join("%*s" % (cell, w) for w in ("mean", "RMS", "AC RMS",
                                                                                           "min", "max"))
        # As large as fits the table's room, at most 8.5 points: a monospaced character is 0.6 em
        # wide, a line 1.3 em high.
        lines = len(rows) + 2.6
        size = max(4.0, min(8.5, self.table_width * 72 / (0.6 * len(heading)), self.table_height * 72 / (1.3 * lines)))
        line = 1.3 * size / 72 / self.table_height
        mono = dict(family="monospace", fontsize=size, va="top", transform=axes.transAxes)
        axes.text(0, 1.0, heading, fontweight="bold", **mono)
        for column, cells in enumerate(rows):
            y = 1.0 - (column + 1.3) * line
            axes.text(0, y, names[column], color=CHANNEL_COLOURS[column % len(CHANNEL_COLOURS)], fontweight="bold",
                      **mono)
            axes.text(0, y, " " * name_width + "".join("%*s" % (cell, c) for c in cells), color="#222222", **mono)
        missing = sorted(set(int(statistics.count - v) for v in statistics.valid))
        note = "AC RMS: the RMS about the mean"
        if missing != [0]:
            note += ("; the %s sets of the span's gaps are left out" % format(missing[0], ",") if len(missing) == 1
                     else "; the sets of the span's gaps are left out")
        axes.text(0, 1.0 - (len(rows) + 1.6) * line, note, fontsize=min(7.5, size), va="top", color="#555555",
                  transform=axes.transAxes)

    # ---- the window's controls ---------------------------------------------------------------

    def _connect(self):
        from matplotlib.widgets import SpanSelector

        canvas = self.figure.canvas
        self.axes[0].callbacks.connect("xlim_changed", self._on_time_axis)
        canvas.mpl_connect("resize_event", lambda event: self._on_time_axis(self.axes[0]))
        canvas.mpl_connect("scroll_event", self._on_scroll)
        canvas.mpl_connect("key_press_event", self._on_key)
        self._selectors = [SpanSelector(axes, self._on_span, "horizontal", useblit=True, button=1, minspan=0,
                                        props=dict(facecolor=SPAN_COLOUR, alpha=0.25)) for axes in self.axes]

    def _on_time_axis(self, axes):
        if self._refreshing:
            return
        self._refreshing = True
        try:
            self._refresh(*self._visible_sets())
        finally:
            self._refreshing = False
        self.figure.canvas.draw_idle()

    def _on_span(self, low, high):
        first = max(0, int(math.ceil(low * self.rate - 0.5)))
        end = min(self.source.sets, int(math.floor(high * self.rate + 0.5)))
        if end - first < 2:
            return
        self.select(first, end - first)
        self.figure.canvas.draw_idle()

    def _on_scroll(self, event):
        if event.inaxes not in self.axes or event.xdata is None:
            return
        low, high = self.axes[0].get_xlim()
        factor = 0.8 ** event.step
        total = self.source.sets / self.rate
        span = min(max((high - low) * factor, 8 / self.rate), total + 1 / self.rate)
        share = (event.xdata - low) / (high - low)
        low = event.xdata - share * span
        self._set_time(low, low + span)

    def _on_key(self, event):
        low, high = self.axes[0].get_xlim()
        if event.key in ("left", "right"):
            step = (high - low) * 0.25 * (1 if event.key == "right" else -1)
            self._set_time(low + step, high + step)
        elif event.key == "escape":
            self.select(0, self.source.sets)
            self.figure.canvas.draw_idle()

    def _set_time(self, low, high):
        start, stop = -0.5 / self.rate, (self.source.sets - 0.5) / self.rate
        span = high - low
        if span >= stop - start:
            low, high = start, stop
        elif low < start:
            low, high = start, start + span
        elif high > stop:
            low, high = stop - span, stop
        self.axes[0].set_xlim(low, high)


def _plot_columns(x, y, columns):
    """A curve of many points drawn on ``columns`` pixel columns: where a column would hold more
    than two, its smallest and largest value (per curve, the columns of ``y``) in its place."""
    if len(x) <= 2 * max(columns, 1):
        return x, y
    edges = envelope.column_edges(0, len(x), columns)
    low, high = envelope.column_extremes(y, edges)
    middle = x[(edges[:-1] + edges[1:] - 1) // 2]
    return np.repeat(middle, 2), np.stack([low, high], axis=1).reshape(-1, y.shape[1])


def _gaps_text(count):
    return "%s gap%s" % (format(count, ","), "" if count == 1 else "s")


def _channel_list(channels):
    """(0, 1, 2, 5) as "0-2,5"."""
    parts, run = [], []
    for channel in list(channels) + [None]:
        if run and channel is not None and channel == run[-1] + 1:
            run.append(channel)
            continue
        if run:
            parts.append(str(run[0]) if len(run) == 1 else "%d-%d" % (run[0], run[-1]))
        run = [] if channel is None else [channel]
    return ",".join(parts)


def _number(value):
    """A rate or frequency: whole numbers with thousands separators, else up to 6 digits."""
    if abs(value - round(value)) < 1e-6 * max(1.0, abs(value)):
        return format(int(round(value)), ",")
    return "%.6g" % value


def _si(value, unit):
    """A value with 5 significant digits; volts with an SI prefix (50.012 \u00b5V)."""
    if value is None or not math.isfinite(value):
        return "-"
    if unit != "V":
        return "%.5g %s" % (value, unit)
    magnitude = abs(value)
    scale, prefix = 1.0, ""
    if magnitude > 0:
        for scale, prefix in reversed(_PREFIXES):
            if magnitude >= scale * 0.99995:
                break
    digits = max(0, 4 - int(math.floor(math.log10(magnitude / scale)))) if magnitude > 0 else 4
    return "%.*f %s%s" % (digits, value / scale, prefix, unit)


def _start_text(facts):
    if facts.start_time_ns is not None:
        seconds, nanoseconds = divmod(int(facts.start_time_ns), 1_000_000_000)
        moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
        return "%s.%06d UTC" % (moment.strftime("%Y-%m-%d %H:%M:%S"), nanoseconds // 1000)
    return str(facts.start_time)


if __name__ == "__main__":
    sys.exit(main())
