// The progress of a recording on standard error: on a terminal a line redrawn at most ten times a
// second (a bar when the length is known, sets, the rate they arrive at, what was lost, what
// clipped, the time left and MB/s written), or with --progress json one JSON object a second on a
// line of its own, for scripts and schedulers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex::tool {

struct ProgressFigures {
  std::uint64_t sets = 0;           // rows recorded: sets received and sets lost
  std::uint64_t hostLostSets = 0;   // lost on the host: the exact gaps of the timeline
  std::uint64_t hostGaps = 0;
  std::int64_t transferErrors = 0;  // failed transfers (their sets are among the lost ones)
  std::int64_t deviceDropped = 0;   // sets the device dropped, as the library estimates them
  std::uint64_t networkSets = 0;    // sets lost between hosts (a remote source)
  std::uint64_t bytes = 0;
  std::vector<int> channels;        // the recorded channels, in column order
  // Clipped samples per column so far; empty when clipping is not counted.
  std::vector<std::uint64_t> clipped;
};

class ProgressBar {
 public:
  enum class Style { kLine, kJson, kNone };

  // kLine shows nothing unless standard error is a terminal (`terminal`).
  ProgressBar(Style style, bool terminal, std::optional<std::uint64_t> totalSets, double rate);
  void Update(const ProgressFigures& figures);
  // Draws the final state and ends the line (JSON: a last object with "done": true).
  void Finish(const ProgressFigures& figures);
  // Writes `line` on a line of its own; a progress line on the terminal is redrawn after it.
  void Interject(const std::string& line);

  // One line of at most `width` columns.
  static std::string Line(const ProgressFigures& figures, std::optional<std::uint64_t> totalSets, double rate,
                          double elapsedSeconds, int width);
  // The JSON object of one progress line (without the line end).
  static std::string JsonLine(const ProgressFigures& figures, std::optional<std::uint64_t> totalSets,
                              double elapsedSeconds, bool done);
  // "no loss", "1,200 sets lost on the host (2 gaps, 1 transfer failed), 300 dropped by the device",
  // and for a remote source ", 50 lost on the network".
  static std::string LossText(const ProgressFigures& figures);
  // "", "clipped: ch3 1,234", "clipped: ch3 1,234, ch5 12", "clipped: 4 channels, 9,876 samples".
  static std::string ClipText(const ProgressFigures& figures);

 private:
  void Draw(const ProgressFigures& figures);
  double Elapsed() const;

  Style style_;
  std::optional<std::uint64_t> totalSets_;
  double rate_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  bool drawn_ = false;  // a progress line stands on the terminal, without its line end
};

}  // namespace orvex::tool
