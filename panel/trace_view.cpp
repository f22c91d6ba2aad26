/*
 * Reduces samples or slices to columns of lowest and highest values and paints them as traces over
 * a grid with a legend. Raw blocks pass through decimate inside showBlocks, while slice ranges are
 * reduced by decimateRanges before showTraces takes them; both ways end in traces_, with blockMs_
 * as the length of the time axis. The show and set methods store their values and ask for a
 * repaint, and paintEvent later draws from that state alone. Columns are not remade on a resize,
 * so until the next show the old ones are stretched to the new width.
 */
#include "trace_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <QPainter>
#include <QPainterPath>

#include "number_text.h"
#include "readout.h"

namespace orvex_panel {
namespace {

// Colours that stay apart from one another on white, one per channel.
constexpr std::array<QRgb, kChannels> kChannelColours = {0x1f77b4, 0xff7f0e, 0x2ca02c, 0xd62728,
                                                         0x9467bd, 0x8c564b, 0xe377c2, 0x17becf};

struct AxisRange {
  double low;
  double high;
};

// Tick positions at 1, 2 or 5 times a power of ten, about `wanted` of them across the range.
std::vector<double> axisTicks(AxisRange range, int wanted) {
  const double span = range.high - range.low;
  if (!(span > 0.0) || !std::isfinite(span)) return {};
  // For 0 to 200 with 8 wanted, rough is 25 and power 10; 10 and 20 are too small, so the step is
  // 50 and the ticks are 0, 50, 100, 150 and 200. A rough step of 7 exceeds 5 x 1 and takes the
  // preset 10.
  const double rough = span / wanted;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  double step = power * 10.0;
  for (const double factor : {1.0, 2.0, 5.0}) {
    if (power * factor >= rough) {
      step = power * factor;
      break;
    }
  }
  std::vector<double> ticks;
  // Repeated addition gathers rounding error, so the limit has a small tolerance that keeps a tick
  // due exactly at the upper end. By the same measure a tick that should be zero is set to 0.0, or
  // its label could show a tiny remainder.
  for (double tick = std::ceil(range.low / step) * step; tick <= range.high + step * 1e-9; tick += step) {
    ticks.push_back(std::fabs(tick) < step * 1e-9 ? 0.0 : tick);
  }
  return ticks;
}

// The volts axis: every column of every trace fits, with a margin; a flat trace gets a span.
AxisRange voltsRange(const std::vector<TraceView::ChannelTrace>& traces) {
  // The infinities start the wrong way round, so low stays above high when no finite value turns
  // up, and the axis falls back to -1 to 1 V.
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  for (const auto& trace : traces) {
    for (const TraceColumn& column : trace.columns) {
      if (std::isfinite(column.low)) low = std::min(low, static_cast<double>(column.low));
      if (std::isfinite(column.high)) high = std::max(high, static_cast<double>(column.high));
    }
  }
  if (!(low <= high)) return {-1.0, 1.0};
  // 0 to 4 V becomes -0.2 to 4.2 V. A flat 2 V becomes 1.999 to 2.001 V, which keeps the range
  // that paintEvent divides by above zero.
  const double margin = std::max((high - low) * 0.05, 0.001);
  return {low - margin, high + margin};
}

}  // namespace

std::vector<TraceColumn> decimate(std::span<const float> block, int columns, double sampleRate) {
  std::vector<TraceColumn> result;
  if (block.empty() || columns <= 0 || !(sampleRate > 0.0)) return result;
  const double msPerSample = 1000.0 / sampleRate;
  if (block.size() <= static_cast<std::size_t>(columns)) {
    result.reserve(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) result.push_back({i * msPerSample, block[i], block[i]});
    return result;
  }
  result.reserve(static_cast<std::size_t>(columns));
  const std::size_t total = block.size();
  for (std::size_t column = 0; column < static_cast<std::size_t>(columns); ++column) {
    // Neighbouring columns share a bound, so no sample is skipped or taken twice: 10 samples in 4
    // columns split at 0, 2, 5, 7 and 10. There are more samples than columns here, so no column
    // is empty and both iterators can be dereferenced.
    const std::size_t first = column * total / columns;
    const std::size_t end = (column + 1) * total / columns;
    const auto [low, high] = std::minmax_element(block.begin() + first, block.begin() + end);
    // The last sample is end - 1, so a column of samples 2 to 4 lies at sample 3.
    result.push_back({(first + end - 1) * 0.5 * msPerSample, *low, *high});
  }
  return result;
}

std::vector<TraceColumn> decimateRanges(std::span<const float> minimum, std::span<const float> maximum, int columns,
                                        double msPerSlice) {
  std::vector<TraceColumn> result;
  const std::size_t total = std::min(minimum.size(), maximum.size());
  if (total == 0 || columns <= 0 || !(msPerSlice > 0.0)) return result;
  // No more columns than slices, so each column covers at least one.
  const std::size_t wanted = std::min(total, static_cast<std::size_t>(columns));
  result.reserve(wanted);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t column = 0; column < wanted; ++column) {
    const std::size_t first = column * total / wanted;
    const std::size_t end = (column + 1) * total / wanted;
    // NaN means nothing has arrived yet. If it is still there after the loop, paintEvent leaves a
    // hole at this column.
    float low = nan, high = nan;
    for (std::size_t i = first; i < end; ++i) {
      if (std::isnan(minimum[i]) || std::isnan(maximum[i])) continue;  // not arrived
      low = std::isnan(low) ? minimum[i] : std::min(low, minimum[i]);
      high = std::isnan(high) ? maximum[i] : std::max(high, maximum[i]);
    }
    // A slice covers time from i to i + 1, so the middle needs no - 1 as it does in decimate:
    // slice 0 alone lies at 0.5 x msPerSlice.
    result.push_back({(first + end) * 0.5 * msPerSlice, low, high});
  }
  return result;
}

TraceView::TraceView(QWidget* parent) : QWidget(parent) {
  // Tells Qt that the widget paints all its pixels itself, so paintEvent has to fill the whole
  // rectangle before it draws.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAccessibleName(QStringLiteral("Trace"));
}

void TraceView::showBlocks(std::span<const float> samples, std::int32_t count, std::int32_t mask,
                           double sampleRate) {
  traces_.clear();
  fetched_ = true;
  message_.clear();
  blockMs_ = count > 0 && sampleRate > 0.0 ? count * 1000.0 / sampleRate : 0.0;
  const int columns = columnsWide();
  // Blocks are packed without gaps for disabled channels: with mask 5 and a count of 100, channel
  // 0 starts at 0 and channel 2 at 100. The samples must hold count values for each enabled
  // channel, as subspan does not check.
  std::size_t blockStart = 0;
  for (int channel = 0; channel < kChannels && count > 0; ++channel) {
    if ((mask >> channel & 1) == 0) continue;
    const auto block = samples.subspan(blockStart, static_cast<std::size_t>(count));
    traces_.push_back({channel, decimate(block, columns, sampleRate)});
    blockStart += block.size();
  }
  update();
}

void TraceView::showNoSamples() { showMessage(QStringLiteral("no samples in the last fetch")); }

// blockMs_ is left as it was, so the time axis keeps its last span under the message.
void TraceView::showMessage(const QString& text) {
  traces_.clear();
  fetched_ = true;
  message_ = text;
  update();
}

void TraceView::showTraces(std::vector<ChannelTrace> traces, double spanMs) {
  traces_ = std::move(traces);
  fetched_ = true;
  message_.clear();
  blockMs_ = spanMs;
  update();
}

void TraceView::setCaptions(const QString& timeCaption, const QString& waitingText) {
  timeCaption_ = timeCaption;
  waitingText_ = waitingText;
  update();
}

void TraceView::setClipping(const std::array<bool, kChannels>& clipping) {
  if (clipping == clipping_) return;
  clipping_ = clipping;
  update();
}

// At least 1, because both decimating functions return nothing for a width of zero or less.
int TraceView::columnsWide() const { return std::max(1, plotArea().width()); }

// The margins follow the font: two text rows above for the legend, two below for the tick labels
// and the caption, and on the left the width of a volts label.
QRect TraceView::plotArea() const {
  const int left = fontMetrics().horizontalAdvance(QStringLiteral("-00.000")) + 14;
  const int top = fontMetrics().height() * 2 + 6;
  const int bottom = fontMetrics().height() * 2 + 10;
  const int right = fontMetrics().horizontalAdvance(QStringLiteral("0000")) / 2 + 8;  // room for the last time label
  return rect().adjusted(left, top, -right, -bottom);
}

void TraceView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Base));
  painter.setPen(palette().color(QPalette::Mid));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));

  const QRect plot = plotArea();
  const AxisRange volts = voltsRange(traces_);
  const AxisRange time{0.0, blockMs_ > 0.0 ? blockMs_ : 200.0};
  // At 400 pixels for 200 ms, 50 ms lies 100 pixels from the left edge. y is subtracted from the
  // bottom because Qt counts pixels downwards.
  const auto x = [&](double ms) { return plot.left() + (ms - time.low) / (time.high - time.low) * plot.width(); };
  const auto y = [&](double v) { return plot.bottom() - (v - volts.low) / (volts.high - volts.low) * plot.height(); };

  const QColor gridColour = palette().color(QPalette::Midlight);
  const QColor textColour = palette().color(QPalette::Text);
  const int textHeight = fontMetrics().height();
  for (const double tick : axisTicks(volts, 8)) {
    const int ty = static_cast<int>(std::lround(y(tick)));
    painter.setPen(gridColour);
    painter.drawLine(plot.left(), ty, plot.right(), ty);
    painter.setPen(textColour);
    painter.drawText(QRect(0, ty - textHeight / 2, plot.left() - 6, textHeight), Qt::AlignRight | Qt::AlignVCenter,
                     QString::fromStdString(doubleText(tick)));
  }
  for (const double tick : axisTicks(time, 8)) {
    const int tx = static_cast<int>(std::lround(x(tick)));
    painter.setPen(gridColour);
    painter.drawLine(tx, plot.top(), tx, plot.bottom());
    painter.setPen(textColour);
    painter.drawText(QRect(tx - 30, plot.bottom() + 4, 60, textHeight), Qt::AlignHCenter | Qt::AlignTop,
                     QString::fromStdString(doubleText(tick)));
  }
  painter.setPen(textColour);
  painter.drawText(QRect(plot.left(), plot.bottom() + 4 + textHeight, plot.width(), textHeight),
                   Qt::AlignHCenter | Qt::AlignTop, timeCaption_);
  painter.drawText(QRect(4, 4, plot.left(), textHeight), Qt::AlignLeft | Qt::AlignTop, QStringLiteral("V"));
  painter.setPen(palette().color(QPalette::Dark));
  painter.drawRect(plot);

  // Axes and grid are already drawn, so they stay visible behind the text.
  if (traces_.empty()) {
    painter.setPen(textColour);
    painter.drawText(plot.adjusted(8, 0, -8, -plot.height() / 4), Qt::AlignCenter | Qt::TextWordWrap,
                     fetched_ && !message_.isEmpty() ? message_ : waitingText_);
    return;
  }

  // Legend: one swatch and name per trace along the top, in a second row where one is not
  // enough; a clipping channel's name is white on red and says so.
  int legendX = plot.left();
  int legendY = 4 + textHeight / 2;
  QFont bold = font();
  bold.setBold(true);
  for (const auto& trace : traces_) {
    const bool clipping = clipping_[trace.channel];
    const QString name = clipping ? QStringLiteral("Ai %1 CLIP").arg(trace.channel) : QStringLiteral("Ai %1").arg(trace.channel);
    // Measured in the font the name is drawn in, as bold text is wider and the red box and the row
    // break depend on the width.
    const QFontMetrics metrics(clipping ? bold : font());
    const int nameWidth = metrics.horizontalAdvance(name);
    // The first name in a row stays there even when it is too wide, since a new row would give it
    // no more room.
    if (legendX > plot.left() && legendX + 22 + nameWidth > plot.right()) {
      legendX = plot.left();
      legendY += textHeight;
    }
    const QColor colour = QColor::fromRgb(kChannelColours[trace.channel]);
    painter.setPen(QPen(colour, 3));
    painter.drawLine(legendX, legendY, legendX + 16, legendY);
    if (clipping) {
      painter.fillRect(QRect(legendX + 18, legendY - textHeight / 2, nameWidth + 4, textHeight), QColor(0xc0, 0, 0));
      painter.setPen(Qt::white);
      painter.setFont(bold);
    } else {
      painter.setPen(textColour);
    }
    painter.drawText(QPoint(legendX + 20, legendY + metrics.ascent() / 2 - 1), name);
    painter.setFont(font());
    legendX += 28 + nameWidth;
  }

  // Set after the legend, which lies above the plot and would be cut off; from here on, lines stay
  // inside the frame.
  painter.setClipRect(plot.adjusted(1, 1, -1, -1));
  painter.setRenderHint(QPainter::Antialiasing);
  for (const auto& trace : traces_) {
    // Each column is drawn from the end nearer the previous column to the other end, so the path
    // covers every column's whole range without zigzags between columns.
    QPen pen(QColor::fromRgb(kChannelColours[trace.channel]), 1.2);
    pen.setCosmetic(true);  // drawn without the stroker: a fraction of the cost per tick
    painter.setPen(pen);
    QPolygonF path;
    path.reserve(static_cast<qsizetype>(trace.columns.size() * 2));
    double previous = 0.0;
    for (const TraceColumn& column : trace.columns) {
      // Clearing the path also makes previous irrelevant, because the next column starts an empty
      // path.
      if (std::isnan(column.low) || std::isnan(column.high)) {  // a hole: what came is drawn, then a gap
        painter.drawPolyline(path);
        path.clear();
        continue;
      }
      const double px = x(column.timeMs);
      const double lowY = y(column.low);
      const double highY = y(column.high);
      if (std::fabs(lowY - highY) < 1.0) {
        path << QPointF(px, (lowY + highY) / 2);  // a range within one pixel is one point
      } else {
        // With previous at 40, highY at 50 and lowY at 100, the distances are 10 and 60, so the
        // column runs from 50 to 100 and the next one is compared with 100.
        const bool startLow = path.isEmpty() || std::fabs(previous - lowY) <= std::fabs(previous - highY);
        path << QPointF(px, startLow ? lowY : highY) << QPointF(px, startLow ? highY : lowY);
      }
      previous = path.back().y();
    }
    painter.drawPolyline(path);
  }
}

}  // namespace orvex_panel
