/*
 * Turns a user's channel text into sorted channel numbers by marking each one in a table, and
 * packs such numbers into a bit mask.
 */
#include "channel_list.h"

#include <algorithm>
#include <charconv>

#include "orvex.h"

namespace orvex::tool {

namespace {

constexpr int kChannels = ORVEX_CHANNELS;

// The whole text must be digits of a valid channel: empty text, "3x", " 3" and "+3" all give
// nullopt.
std::optional<int> ParseChannel(std::string_view text) {
  int channel = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), channel);
  if (error != std::errc{} || end != text.data() + text.size() || channel < 0 || channel >= kChannels) {
    return std::nullopt;
  }
  return channel;
}

}  // namespace

std::vector<int> ParseChannelList(const std::string& text, std::string& problem) {
  bool named[kChannels] = {};
  std::string_view rest = text;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // Splits at the first dash only, so "1-2-3" fails on "2-3" and "-3" on its empty first half.
    std::size_t dash = item.find('-');
    std::optional<int> first = ParseChannel(item.substr(0, dash));
    std::optional<int> last = dash == std::string_view::npos ? first : ParseChannel(item.substr(dash + 1));
    if (!first || !last || *last < *first) {
      problem = "'" + std::string(item) + "' is not a channel 0 to 7 or a range like 0-7";
      return {};
    }
    for (int channel = *first; channel <= *last; ++channel) {
      if (named[channel]) {
        problem = "channel " + std::to_string(channel) + " is named twice";
        return {};
      }
      named[channel] = true;
    }
    // Tested after the item is parsed, so a trailing comma as in "0," leaves an empty item that is
    // rejected.
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Reading the table in index order sorts the result: "6,0-2" gives 0, 1, 2, 6.
  std::vector<int> channels;
  for (int channel = 0; channel < kChannels; ++channel) {
    if (named[channel]) channels.push_back(channel);
  }
  return channels;
}

int ChannelMask(const std::vector<int>& channels) {
  int mask = 0;
  // Channels 0 and 3 give 1 | 8 = 9; an empty list gives 0.
  for (int channel : channels) mask |= 1 << channel;
  return mask;
}

}  // namespace orvex::tool
