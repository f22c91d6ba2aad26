// The live trace beside the readout: the last block of every enabled channel against time, one
// colour per channel, volts up and milliseconds across; a channel that clips is marked in the
// legend.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <QString>
#include <QWidget>

#include "readout.h"

namespace orvex_panel {

// One pixel column of a trace: the time of its samples and the lowest and highest value among them.
struct TraceColumn {
  double timeMs;
  float low;
  float high;
};

// A block reduced to at most `columns` columns of consecutive samples, each keeping its lowest and
// highest value, so no peak is lost however many samples share a column. A block of no more
// samples than columns keeps every sample (low == high). Sample i lies at i / sampleRate seconds;
// a column lies at the middle of its samples.
std::vector<TraceColumn> decimate(std::span<const float> block, int columns, double sampleRate);

// Slices that each hold the lowest and highest value of their samples (a network source's viewer
// feed), reduced the same way to at most `columns` columns: each column the lowest minimum and the
// highest maximum of its slices. A slice that did not arrive is NaN in both; a column of such
// slices alone is NaN too, and the trace leaves a hole there. Slice i lies at (i + 0.5) x msPerSlice.
std::vector<TraceColumn> decimateRanges(std::span<const float> minimum, std::span<const float> maximum, int columns,
                                        double msPerSlice);

class TraceView : public QWidget {
  Q_OBJECT

 public:
  explicit TraceView(QWidget* parent = nullptr);

  // Shows the blocks GetAi delivered: `count` samples of each channel enabled in `mask`, one
  // block after the other in ascending channel order. Keeps only the decimated columns.
  void showBlocks(std::span<const float> samples, std::int32_t count, std::int32_t mask,
                  double sampleRate);
  // A fetch that delivered nothing: the plot says so instead of drawing the empty array as 0 V.
  void showNoSamples();

  struct ChannelTrace {
    int channel;
    std::vector<TraceColumn> columns;
  };
  const std::vector<ChannelTrace>& traces() const { return traces_; }

  // Traces already reduced to columns (decimateRanges), over `spanMs` milliseconds.
  void showTraces(std::vector<ChannelTrace> traces, double spanMs);
  // The time axis's caption, and what the plot says before anything was shown.
  void setCaptions(const QString& timeCaption, const QString& waitingText);
  // The plot says `text` in place of traces.
  void showMessage(const QString& text);

  // The channels marked as clipping in the legend.
  void setClipping(const std::array<bool, kChannels>& clipping);
  const std::array<bool, kChannels>& clipping() const { return clipping_; }
  // The width in pixels the columns of a trace are made for.
  int columnsWide() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect plotArea() const;

  std::vector<ChannelTrace> traces_;
  double blockMs_ = 0.0;
  bool fetched_ = false;  // a fetch came in since the window opened
  std::array<bool, kChannels> clipping_{};
  QString timeCaption_ = QStringLiteral("time in the block (ms)");
  QString waitingText_ = QStringLiteral("Start shows the last block of each enabled channel here");
  QString message_;  // said in place of traces, when not empty
};

}  // namespace orvex_panel
