/*
 * Turns a wanted rate into a synthesizer setting and sends it; the stored rate changes only after
 * the send succeeds.
 */
#include "sample_clock.h"

#include <array>
#include <optional>

#include "clock_search.h"
#include "commands.h"
#include "orvex.h"

namespace orvex {

std::int32_t SetClockRate(Device& device, double rate, double& achieved) {
  const std::optional<ClockSetting> setting = ChooseClockSetting(device.referenceClockHz, rate);
  if (!setting) return ORVEX_ERR_INVALID_ARGUMENT;
  const std::array<std::uint8_t, 9> packet = ClockPacket(*setting);
  if (!SendPacket(device, packet.data(), static_cast<int>(packet.size()))) return ORVEX_ERR_TRANSFER;
  // Computed from the setting sent, since it may differ from the rate asked for.
  device.sampleRate = AchievedRate(device.referenceClockHz, *setting);
  achieved = device.sampleRate;
  return ORVEX_OK;
}

}  // namespace orvex
