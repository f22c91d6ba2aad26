/*
 * Serves local devices over the network until a signal, a time limit or the end of the last
 * stream. Serve opens and configures the devices on the calling thread, gives the server one
 * publisher for each, then starts one thread per source to read and publish blocks. Meanwhile the
 * calling thread draws progress and decides when to stop. Each thread leaves its result in its own
 * Served entry, read after the join. Publishers must exist before the threads start and outlive
 * them.
 */
#include "serve.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "curve_keys.h"
#include "device_session.h"
#include "device_setup.h"
#include "endpoint.h"
#include "library_error.h"
#include "net_error.h"
#include "number_text.h"
#include "orvex.h"
#include "serve_progress.h"
#include "serve_source.h"
#include "stop_request.h"
#include "viewer_slices.h"

namespace orvex::tool {

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void Say(const std::string& line) {
  std::string text = "orvex: " + line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

std::string HostName() {
  // Zero-filled and offered one byte short, so a name that is cut without a terminator still ends
  // in a zero.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string host(name);
  // A source id allows only some characters: anything else becomes '-'.
  for (char& c : host) {
    // Each character is tried as an id of its own. The slash is replaced although ids allow it,
    // since it parts host from index in the default ids: "lab/a" becomes "lab-a".
    if (!net::IsSourceId(std::string(1, c)) || c == '/') c = '-';
  }
  // Leaves room in the 64 characters of a source id: 48 plus the slash and at most 10 digits of
  // index make 59.
  return host.substr(0, 48);
}

// The devices to serve: those named, or every attached device that opens.
std::vector<std::unique_ptr<DeviceSession>> OpenDevices(const ServeOptions& options, std::vector<int>& indexes) {
  std::vector<std::unique_ptr<DeviceSession>> sessions;
  const bool simulated = options.device.simulated > 0;
  // Named devices must all open: an exception from one of them ends the command. Sessions and
  // indexes are filled in the order of the settings, which Serve relies on when it pairs them.
  if (!options.everyDevice) {
    for (const SourceSettings& settings : options.settings) {
      const int index = settings.device;
      sessions.push_back(std::make_unique<DeviceSession>(index, simulated));
      indexes.push_back(index);
    }
    return sessions;
  }
  const int attached = FindUSBDAQ();
  for (int index = 0; index < attached && index < ORVEX_MAX_DEVICES; ++index) {
    try {
      // The session comes first, so a device that fails adds to neither list. With devices 0 to 2
      // attached and 1 failing, indexes is {0, 2}: position and device index then differ.
      sessions.push_back(std::make_unique<DeviceSession>(index, simulated));
      indexes.push_back(index);
    } catch (const ToolError& error) {
      Say(std::string("skipping: ") + error.what());
    }
  }
  if (sessions.empty()) {
    throw ToolError(attached == 0 ? "no device is attached (`orvex doctor` says why; --simulate uses virtual ones)"
                                  : "none of the " + IntegerText(attached) + " attached devices opens");
  }
  return sessions;
}

net::Description Describe(const ServeOptions& options, const SourceSettings& source, const Configured& configured,
                          const std::string& host) {
  const AcquireOptions& device = options.device;
  net::Description description;
  description.host = host;
  description.device = DeviceText(source.device, device.simulated > 0);
  description.deviceIndex = source.device;
  description.virtualDevice = device.simulated > 0;
  description.libraryVersion = GetOrvexVersion();
  description.channels = source.channels;
  // As the decimals people write them (0.1, not the float's 0.100000001).
  for (float range : source.ColumnRanges()) description.rangesVolts.push_back(std::stod(ShortestText(range)));
  // The first column's range, even where the columns differ; front() needs at least one range.
  description.rangeVolts = description.rangesVolts.front();
  description.coupling = source.coupling;
  description.requestedRate = source.rate;
  description.sampleRate = configured.achievedRate;
  description.calibration.performed = configured.calibration.has_value();
  description.calibration.result = configured.calibration;
  for (const auto& [gain, offset] : configured.corrections) {
    description.calibration.gain.push_back(gain);
    description.calibration.offset.push_back(offset);
  }
  description.counting = device.counting;
  // ServeDevice sizes its reads with the same function and the same achieved rate, so the block
  // size announced here is the one sent. At 10,000 sets per second both are 200.
  description.blockSets = BlockSets(configured.achievedRate);
  description.setsPerSlice = net::SetsPerSlice(configured.achievedRate);
  return description;
}

// Returns no key when no file is named. A file that cannot be loaded throws UsageError, which
// becomes exit status 2 before a device is touched.
std::optional<net::KeyPair> ServerKey(const ServeOptions& options) {
  if (options.keyFile.empty()) return std::nullopt;
  std::string problem;
  std::optional<net::KeyPair> key = net::LoadCertificate(options.keyFile, true, problem);
  if (!key) throw UsageError("--key: " + problem);
  return key;
}

// One source's working data. Its thread keeps a reference to the entry, so the entry must not move
// while the thread runs.
struct Served {
  ServedDevice device;
  std::unique_ptr<net::SourcePublisher> publisher;
  ServedEnd end;
  std::thread thread;
};

int Serve(const ServeOptions& options) {
  std::optional<net::KeyPair> key = ServerKey(options);
  UseDeviceSource(options.device.simulated);
  std::vector<int> indexes;
  std::vector<std::unique_ptr<DeviceSession>> sessions = OpenDevices(options, indexes);
  // Can be judged only now, as without --device the number of sources depends on how many devices
  // open: three ids for three attached devices are refused when one device is skipped.
  if (!options.sources.empty() && options.sources.size() != indexes.size()) {
    throw UsageError("--source: names " + IntegerText(static_cast<std::int64_t>(options.sources.size())) +
                     " sources for " + IntegerText(static_cast<std::int64_t>(indexes.size())) + " devices");
  }
  const std::string host = HostName();

  std::vector<std::string> ids;
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    // ids, indexes and served share one order, so position i means the same device in all three.
    // Host "lab1" with device 2 gives "lab1/2".
    ids.push_back(options.sources.empty() ? host + "/" + IntegerText(indexes[i]) : options.sources[i]);
  }
  std::vector<Served> served(indexes.size());
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    SourceSettings settings = options.everyDevice ? options.settings.front() : options.settings[i];
    settings.device = indexes[i];
    // All devices are configured before the server is built, so one that fails ends the command
    // before any source is added.
    Configured configured = Configure(settings, options.device, Say);
    served[i].device.index = indexes[i];
    served[i].device.simulated = options.device.simulated > 0;
    served[i].device.channels = settings.channels;
    served[i].device.rate = configured.achievedRate;
    served[i].device.description = Describe(options, settings, configured, host);
    lines.push_back("source " + ids[i] + ": " + served[i].device.description.device + ", " +
                    ChannelsAndRangesText(settings) + ", " + settings.coupling + ", " +
                    ShortestText(configured.achievedRate) + " S/s achieved (" + ShortestText(settings.rate) + " asked)");
  }

  net::ServerOptions serverOptions;
  serverOptions.bindAddress = options.bind;
  serverOptions.port = options.port;
  serverOptions.retainSeconds = options.retainSeconds;
  serverOptions.maxSubscribers = options.maxSubscribers;
  serverOptions.serverKey = key;
  serverOptions.allowFolder = options.allowFolder;
  serverOptions.host = host;
  serverOptions.serverText = std::string("orvex ") + GetOrvexVersion();
  serverOptions.say = Say;
  net::StreamServer server(serverOptions);
  for (std::size_t i = 0; i < served.size(); ++i) {
    served[i].publisher = server.AddSource(ids[i]);
  }
  std::atomic<bool> stop{false};
  // Runs when a source has seen the stop flag, not here, so it can tell which cause came. A signal
  // wins if the duration has run out as well.
  auto stopText = [] {
    return StopRequested() ? std::string("stopped by ") + StopSignalName() : std::string("stopped after --duration");
  };
  for (Served& source : served) {
    // No lock guards source.end: the join orders this thread's write before the main thread's
    // reads. The captured references are to locals of Serve, so the join must come before those
    // go.
    source.thread = std::thread([&source, &stop, &stopText] {
      pthread_setname_np(pthread_self(), "orvex-source");
      source.end = ServeDevice(source.device, *source.publisher, stop, stopText);
    });
  }
  // The endpoints are said once every source can be asked for (its stream has begun).
  const auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A source that does not begin delays the announcement by at most five seconds; after that it is
  // made anyway.
  while (server.Figures().sources.size() < served.size() && std::chrono::steady_clock::now() < ready) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Say("serving " + IntegerText(static_cast<std::int64_t>(served.size())) +
      (served.size() == 1 ? " source: " : " sources: ") + server.RequestEndpoint() + " (requests), " +
      server.PublishEndpoint() + " (blocks)" + (key ? ", CURVE" : ""));
  for (const std::string& line : lines) Say(line);

  ServeProgress progress(isatty(STDERR_FILENO) != 0);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    progress.Update(server.Figures());
    if (StopRequested()) break;
    // The time counts from the announcement, not from each stream's beginning. No value means no
    // limit.
    if (options.durationSeconds &&
        std::chrono::steady_clock::now() - started >= std::chrono::duration<double>(*options.durationSeconds)) {
      break;
    }
    const bool anyStreaming = std::any_of(served.begin(), served.end(),
                                          [](const Served& s) { return s.publisher->Streaming(); });
    // One source that ends leaves the others running; the loop ends when none streams. The first
    // second is exempt, so that sources still starting do not count as ended.
    if (!anyStreaming && std::chrono::steady_clock::now() - started > std::chrono::seconds(1)) break;
  }
  stop.store(true);
  // ServeDevice calls EndStream before it returns, so after the joins the sources have handed over
  // their end messages. A thread may need a full read wait to notice the flag.
  for (Served& source : served) source.thread.join();
  // The end messages reach the subscribers before the server closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const net::ServerFigures figures = server.Figures();
  progress.Finish();
  // Locals go in reverse order, so the server would be destroyed before the publishers in served.
  // Resetting them here makes them go first; the figures were taken above while they still
  // existed.
  for (Served& source : served) source.publisher.reset();

  bool failed = false;
  for (std::size_t i = 0; i < served.size(); ++i) {
    const Served& source = served[i];
    const net::SourceFigures* figure = nullptr;
    // Matched by id, so the order of the figures does not matter. A source without figures gets
    // its end text alone.
    for (const net::SourceFigures& candidate : figures.sources) {
      if (candidate.source == ids[i]) figure = &candidate;
    }
    failed = failed || source.end.failed;
    std::string line = "source " + ids[i] + ": " + source.end.text;
    if (figure) {
      line += "; published " + GroupedText(static_cast<std::int64_t>(figure->sets)) + " sets in " +
              GroupedText(static_cast<std::int64_t>(figure->blocks)) + " blocks; host: " +
              GroupedText(static_cast<std::int64_t>(figure->hostLost)) + " sets lost; device: " +
              GroupedText(static_cast<std::int64_t>(figure->deviceDropped)) + " sets dropped (estimated)";
    }
    Say(line);
  }
  Say(ServerLine(figures));
  return failed ? kExitFailure : 0;
}

}  // namespace

std::string ServeOptionsProblem(const ServeOptions& options) {
  if (options.device.counting && options.device.simulated == 0) return "--counting: allowed only with --simulate";
  if (!options.keyFile.empty() && options.allowFolder.empty()) {
    return "--allow: missing; with --key, a folder of the clients' public keys (*.key of orvex keygen)";
  }
  // With the check above, key and folder come both or not at all, so the loopback test below looks
  // at the key alone.
  if (options.keyFile.empty() && !options.allowFolder.empty()) return "--key: missing; --allow needs the server's key";
  if (!options.allowFolder.empty() && ::access(options.allowFolder.c_str(), R_OK | X_OK) != 0) {
    return "--allow: cannot read the folder " + options.allowFolder;
  }
  if (!net::IsLoopback(options.bind) && options.keyFile.empty() && !options.insecure) {
    return "--bind " + options.bind +
           ": anyone who reaches this address could read the devices; give --key and --allow (orvex keygen) for "
           "CURVE, or --insecure on a network you trust";
  }
  for (const std::string& source : options.sources) {
    if (!net::IsSourceId(source)) return "--source: '" + source + "' allows 1 to 64 of A-Z a-z 0-9 . _ - : / @ +";
  }
  return {};
}

// Turns exceptions into exit statuses. The stop handlers go in before the devices are opened and
// configured. UsageError is caught ahead of the general handler, which gives bad arguments status
// 2 and a message without the "error: " prefix.
int RunServe(const ServeOptions& options) {
  InstallStopHandlers();
  try {
    return Serve(options);
  } catch (const UsageError& error) {
    Say(error.what());
    return kExitUsage;
  } catch (const std::exception& error) {  // LibraryError, ToolError, NetError
    Say(std::string("error: ") + error.what());
    return kExitFailure;
  }
}

}  // namespace orvex::tool
