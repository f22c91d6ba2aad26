// What one timer tick costs the panel at 8 channels x 500 kS/s (100,000 samples per channel per
// block): the trace decimated to the plot's width, against a trace that draws every sample, and
// the readout's own arithmetic beside them. Runs on Qt's offscreen platform.
#include <cmath>
#include <numbers>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include "readout.h"
#include "trace_view.h"

namespace {

using namespace orvex_panel;

constexpr std::int32_t kCount = 100000;
constexpr double kRate = 500000.0;
constexpr QSize kTraceSize(480, 513);  // the trace's size at 96 dots per inch

// Eight blocks as the virtual devices deliver them: DC, a sine and a little noise per channel.
std::vector<float> eightBlocks() {
  std::vector<float> samples(sampleArraySize(kCount, 0xFF));
  for (int channel = 0; channel < kChannels; ++channel) {
    for (std::int32_t i = 0; i < kCount; ++i) {
      const double t = i / kRate;
      samples[channel * kCount + i] = static_cast<float>(0.5 + 0.5 * channel + 0.2 * std::sin(2 * std::numbers::pi * 10 * (channel + 1) * t) +
                                                         1e-4 * ((i * 7919 % 101) - 50) / 50.0);
    }
  }
  return samples;
}

void decimatedTrace(benchmark::State& state) {
  const std::vector<float> samples = eightBlocks();
  TraceView view;
  view.resize(kTraceSize);
  QImage image(kTraceSize, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    view.showBlocks(samples, kCount, 0xFF, kRate);
    view.render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
}

// The baseline: the same plot area and pens, but one polyline vertex per sample.
void everySampleTrace(benchmark::State& state) {
  const std::vector<float> samples = eightBlocks();
  QImage image(kTraceSize, QImage::Format_ARGB32_Premultiplied);
  const QRectF plot(60, 40, 410, 430);
  for (auto _ : state) {
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipRect(plot);
    for (int channel = 0; channel < kChannels; ++channel) {
      QPolygonF path;
      path.reserve(kCount);
      for (std::int32_t i = 0; i < kCount; ++i) {
        path << QPointF(plot.left() + plot.width() * i / kCount,
                        plot.bottom() - (samples[channel * kCount + i] - 0.2) / 4.2 * plot.height());
      }
      painter.setPen(QPen(QColor::fromHsv(channel * 45, 200, 200), 1.2));
      painter.drawPolyline(path);
    }
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
}

// The rest of a tick: the zero-filled array GetAi writes into and the eight means.
void readoutArithmetic(benchmark::State& state) {
  const std::vector<float> blocks = eightBlocks();
  for (auto _ : state) {
    std::vector<float> samples(sampleArraySize(kCount, 0xFF));
    std::copy(blocks.begin(), blocks.end(), samples.begin());  // stands in for GetAi's copy
    benchmark::DoNotOptimize(channelTexts(samples, kCount, 0xFF));
  }
}

// The decimation's share of the decimated trace.
void decimationAlone(benchmark::State& state) {
  const std::vector<float> samples = eightBlocks();
  for (auto _ : state) {
    for (int channel = 0; channel < kChannels; ++channel) {
      benchmark::DoNotOptimize(decimate(std::span<const float>(samples).subspan(channel * kCount, kCount), 410, kRate));
    }
  }
}

BENCHMARK(decimatedTrace)->Unit(benchmark::kMillisecond);
BENCHMARK(decimationAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(everySampleTrace)->Unit(benchmark::kMillisecond);
BENCHMARK(readoutArithmetic)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
