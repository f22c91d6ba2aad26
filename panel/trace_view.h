// The live trace beside the readout: the last block of every enabled channel against time, one
// colour per channel, volts up and milliseconds across.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <QWidget>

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

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect plotArea() const;

  std::vector<ChannelTrace> traces_;
  double blockMs_ = 0.0;
  bool fetched_ = false;  // a fetch came in since the window opened
};

}  // namespace orvex_panel
