/*
 * Turns one RemoteSnapshot into what the window shows of a remote source: a mean per channel,
 * traces reduced to the plot's width and a status sentence. The functions keep no state between
 * calls, so results drawn from the same snapshot agree with one another. Texts and traces work on
 * the per-slice minima and maxima, where NaN stands for a slice that did not arrive. The status
 * line works on the connection fields and the loss counts instead.
 */
#include "remote_readout.h"

#include <algorithm>
#include <cmath>

#include "number_text.h"

namespace orvex_panel {

std::array<std::string, kChannels> remoteChannelTexts(const RemoteSnapshot& snapshot) {
  std::array<std::string, kChannels> texts;
  const std::vector<int> carried = snapshot.description ? snapshot.description->channels : std::vector<int>{};
  for (int channel = 0; channel < kChannels; ++channel) {
    const auto& minimum = snapshot.minimum[channel];
    const auto& maximum = snapshot.maximum[channel];
    double sum = 0.0;
    std::size_t slices = 0;
    // A slice counts when both its ends are numbers, since a single NaN would turn the whole sum
    // into NaN. Slices of (1, 3), NaN and (2, 6) give (2 + 4) / 2 = 3.
    for (std::size_t i = 0; i < minimum.size() && i < maximum.size(); ++i) {
      if (std::isnan(minimum[i]) || std::isnan(maximum[i])) continue;
      sum += (static_cast<double>(minimum[i]) + maximum[i]) / 2.0;
      ++slices;
    }
    if (slices > 0) {
      texts[channel] = doubleText(sum / static_cast<double>(slices));
    } else if (snapshot.description && std::find(carried.begin(), carried.end(), channel) == carried.end()) {
      texts[channel] = "0";
    }
  }
  return texts;
}

std::vector<TraceView::ChannelTrace> remoteTraces(const RemoteSnapshot& snapshot, int columns, double& spanMs) {
  std::vector<TraceView::ChannelTrace> traces;
  spanMs = 0.0;
  const double rate = snapshot.description ? snapshot.description->sampleRate : 0.0;
  // The negated comparison also catches a NaN rate, before it is divided by.
  if (!(rate > 0.0) || snapshot.setsPerSlice == 0) return traces;
  // 100 sets per slice at 100000 S/s make 1 ms per slice.
  const double msPerSlice = snapshot.setsPerSlice * 1000.0 / rate;
  for (int channel = 0; channel < kChannels; ++channel) {
    const auto& minimum = snapshot.minimum[channel];
    if (minimum.empty()) continue;
    traces.push_back({channel, decimateRanges(minimum, snapshot.maximum[channel], columns, msPerSlice)});
    // Missing slices count towards the span, so a hole keeps its width on the time axis.
    spanMs = std::max(spanMs, static_cast<double>(minimum.size()) * msPerSlice);
  }
  return traces;
}

namespace {

std::string countText(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string remoteStatusText(const RemoteSnapshot& snapshot, FeedClock::time_point now) {
  if (!snapshot.connected) {
    if (snapshot.problem.empty()) return "Remote: connecting to " + snapshot.endpoint;
    return "Remote: " + snapshot.problem + "; trying again every " + std::to_string(RemoteFeed::kRetry.count()) + " s";
  }
  std::string text = "Remote: " + snapshot.source + " of " + snapshot.endpoint;
  if (!snapshot.description) return text + ", waiting for its description";
  const orvex::net::Description& described = *snapshot.description;
  text += ", " + described.device + ", " + doubleText(described.sampleRate) + " S/s";
  if (!described.streaming && !snapshot.endReason) text += ", not streaming";
  text += "; " + countText(snapshot.viewerLostMessages, "viewer message", "viewer messages") + " lost on the network";
  if (snapshot.hostLost) {
    text += "; " + countText(*snapshot.hostLost, "set", "sets") + " lost on the serving host";
    if (snapshot.deviceDropped) text += ", " + std::to_string(*snapshot.deviceDropped) + " dropped by its device";
  }
  // An ended stream explains its own silence, so the two clauses exclude each other. The cast
  // drops the fraction: 3.9 s of silence reads "3 s".
  if (snapshot.endReason) {
    text += "; the stream ended";
    if (!snapshot.endReason->empty()) text += ": " + *snapshot.endReason;
  } else if (snapshot.lastSlices && now - *snapshot.lastSlices >= std::chrono::seconds(2)) {
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - *snapshot.lastSlices);
    text += "; no slices for " + std::to_string(silent.count()) + " s";
  }
  if (snapshot.malformed > 0) {
    text += "; " + countText(snapshot.malformed, "malformed message", "malformed messages") + " dropped";
  }
  return text;
}

}  // namespace orvex_panel
