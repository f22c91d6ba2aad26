#include "stamp_line.h"

namespace orvex {

StampLine::StampLine(StampLog& log, double nominalRate) noexcept
    : log_(log), periodNs_(nominalRate > 0.0 ? 1e9 / nominalRate : 0.0) {}

void StampLine::NoteArrival(std::int64_t setsThrough, std::int64_t arrivalNs) {
  if (periodNs_ <= 0.0 || setsThrough <= 0) return;
  // A set is in the device's FIFO one period after its instant; the transfer that carries it
  // arrives no earlier. So set k was sampled no later than arrival - (setsThrough - k) x period.
  const double k = static_cast<double>(setsThrough);
  if (anchored_ && line_.TimeAt(k) <= static_cast<double>(arrivalNs)) return;
  line_ = TimeLine{k, arrivalNs, periodNs_};
  anchored_ = true;
  log_.PublishLine(line_);
}

}  // namespace orvex
