/*
 * Opens the sources of a recording that takes in network streams and passes them all to
 * RecordSources. Each address is parsed, subscribed to and described as a RecordingInfo; then
 * space is reserved from every source's rate and channel count, and only after that are local
 * devices opened, if they are wanted. Exceptions from any of these steps end in RunAcquireFrom,
 * which turns them into a message and an exit status.
 */
#include "remote_acquire.h"

#include <unistd.h>

#include "device_setup.h"
#include "net_commands.h"
#include "net_error.h"
#include "number_text.h"
#include "orvex.h"
#include "remote_source.h"

#include <memory>
#include <optional>
#include <vector>
#include "stop_request.h"

namespace orvex::tool {

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Builds the whole line first so that it goes out in a single write.
void Say(const std::string& line) {
  std::string text = "orvex: " + line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

// Compares before narrowing: 0.1 has no exact binary form, so its float and double values differ
// and only the double matches the literal. The two listed ranges become the library's own
// constants; other values are just narrowed.
float RangeOf(double volts) {
  if (volts == 0.1) return ORVEX_RANGE_100MV;
  if (volts == 1.0) return ORVEX_RANGE_1V;
  return static_cast<float>(volts);
}

// What the files tell of a remote source: its device as the serving host describes it.
RecordingInfo InfoOf(const net::Description& d, const std::string& source, const net::Endpoint& endpoint) {
  RecordingInfo info;
  info.channels = d.channels;
  info.rangeVolts = RangeOf(d.rangeVolts);
  // Ranges per channel are taken only when there is exactly one for each channel; otherwise the
  // files carry the single range alone.
  if (d.rangesVolts.size() == d.channels.size()) {
    for (double volts : d.rangesVolts) info.rangesVolts.push_back(RangeOf(volts));
  }
  info.coupling = d.coupling;
  info.requestedRate = d.requestedRate;
  info.achievedRate = d.sampleRate;
  if (d.calibration.performed) info.calibration = d.calibration.result;
  // Corrections are copied whether or not a calibration was performed; gain and offset are read in
  // step, column by column.
  for (std::size_t column = 0; column < d.calibration.gain.size(); ++column) {
    info.corrections.emplace_back(static_cast<float>(d.calibration.gain[column]),
                                  static_cast<float>(d.calibration.offset[column]));
  }
  info.device = d.device + ", source " + source + " of " + endpoint.ZmqAddress();
  info.deviceIndex = d.deviceIndex;
  info.simulated = d.virtualDevice;
  info.libraryVersion = d.libraryVersion;
  return info;
}

// A remote source subscribed, with what its files tell and its opening line. The names, units
// and scales are those the command line gives when it records no local device.
RecordedSource Subscribe(const AcquireOptions& options, const RemoteOptions& remote, const std::string& from,
                         std::vector<std::unique_ptr<RemoteBlockSource>>& kept) {
  std::string problem;
  std::optional<net::Endpoint> endpoint = net::ParseEndpoint(from, problem);
  if (!endpoint) throw UsageError("--from: " + problem);
  net::ReceiverOptions receiver;
  receiver.endpoint = *endpoint;
  receiver.repairWaitSeconds = remote.repairWaitSeconds;
  receiver.keys = ClientKeys(remote.keyFile, remote.serverKeyFile);

  // The vector owns the source on the heap, so the raw pointer in the returned RecordedSource
  // stays valid when the vector grows. The constructor returns only once a description has come,
  // so d can be read at once.
  kept.push_back(std::make_unique<RemoteBlockSource>(receiver));
  RemoteBlockSource& source = *kept.back();
  const net::Description& d = source.Description();
  RecordingInfo info = InfoOf(d, source.SourceId(), *endpoint);
  info.sourceId = source.SourceId();
  if (!remote.withDevices) {
    const SourceSettings& settings = options.sources.front();
    for (int channel : d.channels) {
      // The settings are indexed by channel number, not by column: channels 2 and 5 take names[2]
      // and names[5].
      const std::size_t at = static_cast<std::size_t>(channel);
      info.names.push_back(settings.names[at]);
      info.units.push_back(settings.units[at]);
      info.scales.push_back(settings.scales[at]);
    }
  }
  // A clock state received since the subscription is preferred; until one has come, the one in the
  // description serves.
  const net::ClockState clock = source.Clock().value_or(d.clock);
  info.remote = RemoteFacts{source.SourceId(), endpoint->ZmqAddress(), net::StreamIdText(d.streamId),
                            clock.synchronised, clock.estimatedErrorNs, clock.maximumErrorNs};
  const std::string opening = "source " + source.SourceId() + " of " + endpoint->ZmqAddress() + " (stream " +
                              net::StreamIdText(d.streamId) + "): " + d.device + ", " + ChannelsText(d.channels) +
                              ", " + ShortestText(info.rangeVolts) + " V, " + d.coupling + ", " +
                              ShortestText(d.sampleRate) + " S/s";
  return RecordedSource{&source, std::move(info), opening};
}

int Record(const AcquireOptions& options, const RemoteOptions& remote) {
  // Declared before sources and kept until RecordSources returns, since the entries there only
  // point to these objects.
  std::vector<std::unique_ptr<RemoteBlockSource>> remotes;
  std::vector<RecordedSource> sources;
  for (const std::string& from : remote.from) sources.push_back(Subscribe(options, remote, from, remotes));
  std::vector<std::pair<double, std::size_t>> shapes;
  for (const RecordedSource& source : sources) shapes.emplace_back(source.info.achievedRate, source.info.channels.size());
  if (remote.withDevices) {
    // The local devices are not open yet, so the requested rate stands in for the achieved one
    // that remote sources already report.
    for (const SourceSettings& settings : options.sources) shapes.emplace_back(settings.rate, settings.channels.size());
  }
  SpaceReserve reserve = ReserveFor(options, shapes);
  LocalSources local;
  if (remote.withDevices) local = OpenLocalSources(options);
  for (RecordedSource& source : local.sources) sources.push_back(std::move(source));
  return RecordSources(options, sources, reserve);
}

}  // namespace

int RunAcquireFrom(const AcquireOptions& options, const RemoteOptions& remote) {
  InstallStopHandlers();
  try {
    return Record(options, remote);
  } catch (const UsageError& error) {
    // Handlers are tried in order, so this one has to come before the general one for a usage
    // error to exit with 2 and not 1.
    Say(error.what());
    return kExitUsage;
  } catch (const std::exception& error) {  // NetError, ToolError, std::system_error
    Say(std::string("error: ") + error.what());
    return kExitFailure;
  }
}

}  // namespace orvex::tool
