// What the panel shows of a remote source: the boxes' texts, the traces and the status line, from
// a snapshot of its viewer feed.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "readout.h"
#include "remote_feed.h"
#include "trace_view.h"

namespace orvex_panel {

// Per channel the mean of its slices' midpoints (half way between each slice's minimum and
// maximum) over the last 0.2 s, as doubleText shows it; "0" for a channel the source does not
// carry; empty before its first slice.
std::array<std::string, kChannels> remoteChannelTexts(const RemoteSnapshot& snapshot);

// The slices of every carried channel, reduced to at most `columns` columns, and the time they
// span in milliseconds.
std::vector<TraceView::ChannelTrace> remoteTraces(const RemoteSnapshot& snapshot, int columns, double& spanMs);

// "Remote: lab1/0 of tcp://lab1:5710, virtual device 0 (04b4:1004), 100000 S/s; 0 viewer
// messages lost on the network; 0 sets lost on the serving host, 0 dropped by its device", then
// where they apply "; the stream ended: REASON", "; no slices for 3 s" and "; 2 malformed
// messages dropped". Before a connection: "Remote: connecting to tcp://lab1:5710", or the last
// attempt's failure and "; trying again every 2 s".
std::string remoteStatusText(const RemoteSnapshot& snapshot, FeedClock::time_point now);

}  // namespace orvex_panel
