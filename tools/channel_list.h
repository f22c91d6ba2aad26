// Channel lists as users write them: "0,3", "0-7", "0-2,6".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvex::tool {

// The channels named, ascending; empty with `problem` set when the text is not a list of
// channels 0 to 7 (each at most once).
std::vector<int> ParseChannelList(const std::string& text, std::string& problem);

// Bit k set for channel k.
int ChannelMask(const std::vector<int>& channels);

}  // namespace orvex::tool
