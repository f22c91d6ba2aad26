#include "progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "number_text.h"

namespace orvex::tool {

namespace {

int TerminalWidth() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string Seconds(double seconds) { return FixedText(seconds, 1) + " s"; }

std::string Count(std::uint64_t count) { return GroupedText(static_cast<std::int64_t>(count)); }

std::string Cut(const std::string& text, int width) { return text.substr(0, static_cast<std::size_t>(std::max(width, 0))); }

}  // namespace

ProgressBar::ProgressBar(bool enabled, std::optional<std::uint64_t> totalSets, double rate)
    : enabled_(enabled), totalSets_(totalSets), rate_(rate), start_(std::chrono::steady_clock::now()) {}

void ProgressBar::Update(const ProgressFigures& figures) {
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  Draw(figures);
}

void ProgressBar::Finish(const ProgressFigures& figures) {
  if (!enabled_) return;
  Draw(figures);
  ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
  (void)ignored;
}

void ProgressBar::Draw(const ProgressFigures& figures) {
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  int width = TerminalWidth();
  // \r, the line, and spaces over what a longer previous line left.
  std::string text = "\r" + Line(figures, totalSets_, rate_, elapsed.count(), width - 1);
  text += "\x1b[K";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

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

std::string ProgressBar::Line(const ProgressFigures& figures, std::optional<std::uint64_t> totalSets, double rate,
                              double elapsedSeconds, int width) {
  const double arrivalRate = elapsedSeconds > 0.0 ? static_cast<double>(figures.sets) / elapsedSeconds : 0.0;
  const double megabytesPerSecond = elapsedSeconds > 0.0 ? static_cast<double>(figures.bytes) / 1e6 / elapsedSeconds : 0.0;
  std::string text = Count(figures.sets);
  if (totalSets) text += "/" + Count(*totalSets);
  text += " sets  " + GroupedText(std::llround(arrivalRate)) + " S/s  " + LossText(figures) + "  ";
  if (totalSets) {
    text += Seconds(static_cast<double>(*totalSets - std::min(figures.sets, *totalSets)) / rate) + " left";
  } else {
    text += Seconds(static_cast<double>(figures.sets) / rate) + " (Ctrl-C stops)";
  }
  const std::string throughput = "  " + FixedText(megabytesPerSecond, 1) + " MB/s";
  if (!totalSets) return Cut(text + throughput, width);

  const double done = *totalSets > 0 ? static_cast<double>(figures.sets) / static_cast<double>(*totalSets) : 1.0;
  std::string percent = IntegerText(static_cast<std::int64_t>(done * 100.0));
  percent.insert(0, 3 - std::min<std::size_t>(percent.size(), 3), ' ');
  percent += "% ";
  // The bar takes what the figures leave, between 10 and 40 columns; MB/s gives way to it.
  const auto barWidth = [&](const std::string& figuresText) {
    return std::min(40, width - static_cast<int>(figuresText.size() + percent.size()) - 3);
  };
  if (barWidth(text + throughput) >= 10) text += throughput;
  const int bar = barWidth(text);
  if (bar < 10) return Cut(percent + text, width);
  const int filled = static_cast<int>(done * bar);
  return "[" + std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(bar - filled), '.') +
         "] " + percent + text;
}

}  // namespace orvex::tool
