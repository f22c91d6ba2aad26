#include "progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "number_text.h"

namespace orvex::tool {

namespace {

int TerminalWidth() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string Seconds(double seconds) { return FixedText(seconds, 1) + " s"; }

}  // namespace

ProgressBar::ProgressBar(bool enabled, std::optional<std::uint64_t> totalSets, double rate)
    : enabled_(enabled), totalSets_(totalSets), rate_(rate), start_(std::chrono::steady_clock::now()) {}

void ProgressBar::Update(std::uint64_t sets, std::uint64_t bytes) {
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  Draw(sets, bytes);
}

void ProgressBar::Finish(std::uint64_t sets, std::uint64_t bytes) {
  if (!enabled_) return;
  Draw(sets, bytes);
  ::write(STDERR_FILENO, "\n", 1);
}

void ProgressBar::Draw(std::uint64_t sets, std::uint64_t bytes) {
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  int width = TerminalWidth();
  // \r, the line, and spaces over what a longer previous line left.
  std::string text = "\r" + Line(sets, totalSets_, rate_, bytes, elapsed.count(), width - 1);
  text += "\x1b[K";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

std::string ProgressBar::Line(std::uint64_t sets, std::optional<std::uint64_t> totalSets,
                              double rate, std::uint64_t bytes, double elapsedSeconds, int width) {
  const double megabytesPerSecond = elapsedSeconds > 0.0 ? static_cast<double>(bytes) / 1e6 / elapsedSeconds : 0.0;
  std::string figures = GroupedText(static_cast<std::int64_t>(sets));
  if (totalSets) figures += "/" + GroupedText(static_cast<std::int64_t>(*totalSets));
  figures += " sets  " + Seconds(static_cast<double>(sets) / rate) + "  " +
             FixedText(megabytesPerSecond, 1) + " MB/s";
  if (!totalSets) return (figures + "  (Ctrl-C stops)").substr(0, static_cast<std::size_t>(std::max(width, 0)));

  const double done = *totalSets > 0 ? static_cast<double>(sets) / static_cast<double>(*totalSets) : 1.0;
  const double secondsLeft = static_cast<double>(*totalSets - std::min(sets, *totalSets)) / rate;
  figures += "  ETA " + Seconds(secondsLeft);
  std::string percent = IntegerText(static_cast<std::int64_t>(done * 100.0));
  percent.insert(0, 3 - std::min<std::size_t>(percent.size(), 3), ' ');
  percent += "% ";
  // The bar takes what the figures leave, between 10 and 40 columns.
  const int barWidth = std::min(40, width - static_cast<int>(figures.size() + percent.size()) - 3);
  if (barWidth < 10) return (percent + figures).substr(0, static_cast<std::size_t>(std::max(width, 0)));
  const int filled = static_cast<int>(done * barWidth);
  std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                    std::string(static_cast<std::size_t>(barWidth - filled), '.') + "] ";
  return bar + percent + figures;
}

}  // namespace orvex::tool
