// The progress line on standard error while recording to a terminal: a bar (when the length is
// known), sets, seconds, MB/s written and the time left. Redrawn at most ten times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvex::tool {

class ProgressBar {
 public:
  // Shows nothing unless `enabled`.
  ProgressBar(bool enabled, std::optional<std::uint64_t> totalSets, double rate);
  void Update(std::uint64_t sets, std::uint64_t bytes);
  // Draws the final state and ends the line.
  void Finish(std::uint64_t sets, std::uint64_t bytes);

  // One line of at most `width` columns.
  static std::string Line(std::uint64_t sets, std::optional<std::uint64_t> totalSets, double rate,
                          std::uint64_t bytes, double elapsedSeconds, int width);

 private:
  void Draw(std::uint64_t sets, std::uint64_t bytes);

  bool enabled_;
  std::optional<std::uint64_t> totalSets_;
  double rate_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace orvex::tool
