/*
 * Reports the progress of a recording on standard error, as a line redrawn in place or as JSON
 * lines. Update is called as often as the caller likes and draws only when the interval of the
 * style has passed; Finish ignores the interval and writes the last state. Draw hands the figures
 * and the elapsed time to Line or JsonLine, which build the text without reading a clock or the
 * terminal. The flag drawn_ records whether an unfinished line stands on the terminal, so that
 * Interject knows to erase it.
 */
#include "progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "number_text.h"
#include "side_file.h"

namespace orvex::tool {

namespace {

// JSON lines come a second apart; the line on a terminal ten times a second at most.
constexpr std::chrono::milliseconds kJsonInterval{1000};
constexpr std::chrono::milliseconds kLineInterval{100};

// Asked again for each drawn line, so a resized window is followed; 80 when there is no terminal
// or it reports no width.
int TerminalWidth() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string Seconds(double seconds) { return FixedText(seconds, 1) + " s"; }

std::string Count(std::uint64_t count) { return GroupedText(static_cast<std::int64_t>(count)); }

// A negative width, as on a very narrow terminal, gives an empty text instead of wrapping to a
// huge size.
std::string Cut(const std::string& text, int width) { return text.substr(0, static_cast<std::size_t>(std::max(width, 0))); }

void Write(const std::string& text) {
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

std::string Number(std::uint64_t count) { return IntegerText(static_cast<std::int64_t>(count)); }

}  // namespace

// Without a terminal the redrawn line is turned off, while JSON is kept. Counting from the start
// time makes the first output wait one full interval.
ProgressBar::ProgressBar(Style style, bool terminal, std::optional<std::uint64_t> totalSets, double rate)
    : style_(style == Style::kLine && !terminal ? Style::kNone : style),
      totalSets_(totalSets),
      rate_(rate),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

double ProgressBar::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

// For JSON the last time moves on by whole intervals: after an update at 2.3 s it stands at 2.0 s,
// so the next line is due at 3.0 s and delays do not add up. The terminal line simply counts from
// its last drawing.
void ProgressBar::Update(const ProgressFigures& figures) {
  if (style_ == Style::kNone) return;
  auto now = std::chrono::steady_clock::now();
  if (now - lastDraw_ < (style_ == Style::kJson ? kJsonInterval : kLineInterval)) return;
  // JSON lines keep their beat: one a second however the updates fall.
  lastDraw_ = style_ == Style::kJson ? lastDraw_ + kJsonInterval * ((now - lastDraw_) / kJsonInterval) : now;
  Draw(figures);
}

void ProgressBar::Finish(const ProgressFigures& figures) {
  if (style_ == Style::kJson) {
    Write(JsonLine(figures, totalSets_, Elapsed(), true) + "\n");
    return;
  }
  if (style_ != Style::kLine) return;
  Draw(figures);
  Write("\n");
  // The newline has ended the line, so a later Interject must not erase anything.
  drawn_ = false;
}

void ProgressBar::Interject(const std::string& line) {
  // Over the progress line, which the next update draws again below.
  Write((drawn_ ? "\r\x1b[K" : "") + line + "\n");
  drawn_ = false;
}

// The line is made one column narrower than the terminal, so that it does not wrap; \r could not
// return to the start of a wrapped line.
void ProgressBar::Draw(const ProgressFigures& figures) {
  if (style_ == Style::kJson) {
    Write(JsonLine(figures, totalSets_, Elapsed(), false) + "\n");
    return;
  }
  // \r, the line, and spaces over what a longer previous line left.
  Write("\r" + Line(figures, totalSets_, rate_, Elapsed(), TerminalWidth() - 1) + "\x1b[K");
  drawn_ = true;
}

// One gap of 1,200 sets and two failed transfers read "1,200 sets lost on the host (1 gap, 2
// transfers failed), 0 dropped by the device". The network part appears only when it is not zero.
std::string ProgressBar::LossText(const ProgressFigures& figures) {
  if (figures.hostLostSets == 0 && figures.transferErrors == 0 && figures.deviceDropped == 0 &&
      figures.networkSets == 0) {
    return "no loss";
  }
  std::string text = Count(figures.hostLostSets) + " sets lost on the host";
  std::string detail;
  if (figures.hostGaps > 0) detail = Count(figures.hostGaps) + (figures.hostGaps == 1 ? " gap" : " gaps");
  if (figures.transferErrors > 0) {
    detail += (detail.empty() ? "" : ", ") + GroupedText(figures.transferErrors) +
              (figures.transferErrors == 1 ? " transfer failed" : " transfers failed");
  }
  if (!detail.empty()) text += " (" + detail + ")";
  text += ", " + GroupedText(figures.deviceDropped) + " dropped by the device";
  if (figures.networkSets > 0) text += ", " + Count(figures.networkSets) + " lost on the network";
  return text;
}

// Counts are held by column, and `channels` maps a column to its channel number. Counts 0, 5, 0,
// 12 for channels 1, 2, 5, 7 give "clipped: ch2 5, ch7 12"; from three clipping channels on, only
// totals are shown, to keep the line short.
std::string ProgressBar::ClipText(const ProgressFigures& figures) {
  std::vector<std::size_t> clipping;
  std::uint64_t samples = 0;
  for (std::size_t column = 0; column < figures.clipped.size(); ++column) {
    if (figures.clipped[column] == 0) continue;
    clipping.push_back(column);
    samples += figures.clipped[column];
  }
  if (clipping.empty()) return {};
  constexpr std::size_t kNamed = 2;
  if (clipping.size() > kNamed) {
    return "clipped: " + Count(clipping.size()) + " channels, " + Count(samples) + " samples";
  }
  std::string text = "clipped:";
  for (std::size_t column : clipping) {
    // A column without an entry in the list is named by its index.
    const int channel = column < figures.channels.size() ? figures.channels[column] : static_cast<int>(column);
    // "clipped:" alone has 8 characters, so a longer text already names a channel and needs the
    // comma.
    text += (text.size() > 8 ? ", ch" : " ch") + IntegerText(channel) + " " + Count(figures.clipped[column]);
  }
  return text;
}

// `rate` is the average since the start, or 0 before time has passed. Unknown values stay in the
// line as null, here the planned sets and the clip counts, so the keys are the same in each line.
std::string ProgressBar::JsonLine(const ProgressFigures& figures, std::optional<std::uint64_t> totalSets,
                                  double elapsedSeconds, bool done) {
  const double arrivalRate = elapsedSeconds > 0.0 ? static_cast<double>(figures.sets) / elapsedSeconds : 0.0;
  std::string clipped = "null";
  if (!figures.clipped.empty()) {
    clipped = "{";
    for (std::size_t column = 0; column < figures.clipped.size(); ++column) {
      const int channel = column < figures.channels.size() ? figures.channels[column] : static_cast<int>(column);
      clipped += (column > 0 ? ", " : "") + JsonString(IntegerText(channel)) + ": " + Number(figures.clipped[column]);
    }
    clipped += "}";
  }
  return "{\"elapsed_s\": " + FixedText(elapsedSeconds, 3) + ", \"sets\": " + Number(figures.sets) +
         ", \"planned_sets\": " + (totalSets ? Number(*totalSets) : "null") +
         ", \"rate\": " + FixedText(arrivalRate, 1) + ", \"lost\": {\"host\": " + Number(figures.hostLostSets) +
         ", \"device\": " + IntegerText(figures.deviceDropped) + ", \"network\": " + Number(figures.networkSets) +
         "}, \"host_gaps\": " + Number(figures.hostGaps) + ", \"transfers_failed\": " +
         IntegerText(figures.transferErrors) + ", \"clipped\": " + clipped + ", \"bytes\": " + Number(figures.bytes) +
         ", \"done\": " + (done ? "true" : "false") + "}";
}

std::string ProgressBar::Line(const ProgressFigures& figures, std::optional<std::uint64_t> totalSets, double rate,
                              double elapsedSeconds, int width) {
  const double arrivalRate = elapsedSeconds > 0.0 ? static_cast<double>(figures.sets) / elapsedSeconds : 0.0;
  const double megabytesPerSecond = elapsedSeconds > 0.0 ? static_cast<double>(figures.bytes) / 1e6 / elapsedSeconds : 0.0;
  std::string text = Count(figures.sets);
  if (totalSets) text += "/" + Count(*totalSets);
  text += " sets  " + GroupedText(std::llround(arrivalRate)) + " S/s  " + LossText(figures) + "  ";
  if (const std::string clip = ClipText(figures); !clip.empty()) text += clip + "  ";
  if (totalSets) {
    // The time left follows from the nominal rate, not the measured one: 400,000 of 1,000,000 sets
    // at 100,000 a second leave 6.0 s. The min keeps the unsigned difference from wrapping when
    // more sets arrive than planned.
    text += Seconds(static_cast<double>(*totalSets - std::min(figures.sets, *totalSets)) / rate) + " left";
  } else {
    text += Seconds(static_cast<double>(figures.sets) / rate) + " (Ctrl-C stops)";
  }
  const std::string throughput = "  " + FixedText(megabytesPerSecond, 1) + " MB/s";
  if (!totalSets) return Cut(text + throughput, width);

  // A plan of zero sets counts as complete, which avoids dividing by zero.
  const double done = *totalSets > 0 ? static_cast<double>(figures.sets) / static_cast<double>(*totalSets) : 1.0;
  std::string percent = IntegerText(static_cast<std::int64_t>(done * 100.0));
  // Padded to three digits, so that the figures do not shift as the percentage grows.
  percent.insert(0, 3 - std::min<std::size_t>(percent.size(), 3), ' ');
  percent += "% ";
  // The bar takes what the figures leave, between 10 and 40 columns; MB/s gives way to it.
  const auto barWidth = [&](const std::string& figuresText) {
    // The 3 stands for "[" and "] ". With a width of 79, figures of 50 and a percentage of 5
    // characters, 21 columns are left for the bar.
    return std::min(40, width - static_cast<int>(figuresText.size() + percent.size()) - 3);
  };
  if (barWidth(text + throughput) >= 10) text += throughput;
  const int bar = barWidth(text);
  // Too narrow for a useful bar: the percentage leads, and the end of the figures is cut instead.
  if (bar < 10) return Cut(percent + text, width);
  // Rounded down: 40% of 21 columns is 8 marks and 13 dots.
  const int filled = static_cast<int>(done * bar);
  return "[" + std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(bar - filled), '.') +
         "] " + percent + text;
}

}  // namespace orvex::tool
