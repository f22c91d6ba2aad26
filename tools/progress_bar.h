// The progress line on standard error while recording to a terminal: a bar (when the length is
// known), sets, the rate they arrive at, what was lost, the time left and MB/s written. Redrawn
// at most ten times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvex::tool {

struct ProgressFigures {
  std::uint64_t sets = 0;           // rows recorded: sets received and sets lost
  std::uint64_t hostLostSets = 0;   // lost on the host: the exact gaps of the timeline
  std::uint64_t hostGaps = 0;
  std::int64_t transferErrors = 0;  // failed transfers (their sets are among the lost ones)
  std::int64_t deviceDropped = 0;   // sets the device dropped, as the library estimates them
  std::uint64_t networkSets = 0;    // sets lost between hosts (a remote source)
  std::uint64_t bytes = 0;
};

class ProgressBar {
 public:
  // Shows nothing unless `enabled`.
  ProgressBar(bool enabled, std::optional<std::uint64_t> totalSets, double rate);
  void Update(const ProgressFigures& figures);
  // Draws the final state and ends the line.
  void Finish(const ProgressFigures& figures);

  // One line of at most `width` columns.
  static std::string Line(const ProgressFigures& figures, std::optional<std::uint64_t> totalSets, double rate,
                          double elapsedSeconds, int width);
  // "no loss", "1,200 sets lost on the host (2 gaps, 1 transfer failed), 300 dropped by the device",
  // and for a remote source ", 50 lost on the network".
  static std::string LossText(const ProgressFigures& figures);

 private:
  void Draw(const ProgressFigures& figures);

  bool enabled_;
  std::optional<std::uint64_t> totalSets_;
  double rate_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace orvex::tool
