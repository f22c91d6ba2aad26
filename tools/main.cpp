// orvex: list devices, show one, record from one to CSV, WAV, FLAC, HDF5 or raw files, check
// why a device does not open, show a recording.
//
// Exit status: 0 done, 1 a failure (a library error, lost samples), 2 a bad argument.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "acquisition.h"
#include "channel_list.h"
#include "device_report.h"
#include "file_creation.h"
#include "doctor.h"
#include "label_text.h"
#include "net_commands.h"
#include "orvex.h"
#include "output_check.h"
#include "plot_command.h"
#include "remote_acquire.h"
#include "serve.h"
#include "set_count.h"
#include "source_options.h"

namespace {

using orvex::tool::AcquireOptions;
using AcquireProgress = orvex::tool::ProgressMode;
using orvex::tool::FileFormat;

// UsageFailure returns this instead of CLI11's own exit codes, so that a script can tell a bad
// command line (2) from a command that failed (1).
constexpr int kExitUsage = 2;

// Help that shows options as a user types them: "--simulate[=N]", not "--simulate{1} [=N]".
class HelpFormatter : public CLI::Formatter {
 public:
  // CLI11 writes a flag's default value in braces after its name. The loop cuts out one pair of
  // braces per pass, so "--simulate{1}" becomes "--simulate".
  std::string make_option_name(const CLI::Option* option, bool positional) const override {
    std::string name = CLI::Formatter::make_option_name(option, positional);
    for (std::size_t open; (open = name.find('{')) != std::string::npos;) {
      name.erase(open, name.find('}', open) - open + 1);
    }
    return name;
  }
  // CLI11 puts a space before an option's text. A text that begins with "[=" is returned bare, so
  // that it joins the name as "--simulate[=N]"; other options keep CLI11's form.
  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_option_text().starts_with("[=")) return option->get_option_text();
    return CLI::Formatter::make_option_opts(option);
  }
};

// --simulate[=N] on every command: N virtual devices (1 without a number) instead of the bus.
void AddSimulateOption(CLI::App& command, int& simulated) {
  // The {1} is the value that a bare --simulate stands for. Without the option `simulated` keeps
  // its 0, and as the validator refuses 0, main can read 0 as "not given".
  command.add_flag("--simulate{1}", simulated, "use N virtual devices (1 to 16) instead of the USB bus")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (text == "1" || text.empty()) return {};
            int count = 0;
            try {
              count = std::stoi(text);
            } catch (const std::exception&) {
            }
            // Comparing with to_string refuses what stoi lets through: "4x" and "04" both parse as
            // 4 but do not read back the same. Text that stoi cannot parse leaves the count at 0,
            // which the range refuses.
            return count >= 1 && count <= 16 && std::to_string(count) == text ? "" : "allows a count 1 to 16";
          },
          ""))
      ->option_text("[=N]");
}

// Validators here follow CLI11's convention: an empty text accepts the value, any other text is
// the message that refuses it. The isfinite test is needed because "inf" and "nan" also parse as
// doubles, and infinity would pass the test against 0.
CLI::Validator PositiveNumber() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0.0;
        bool parsed = CLI::detail::lexical_cast(text, value);
        return parsed && std::isfinite(value) && value > 0.0 ? "" : "allows a number above 0";
      },
      "NUMBER>0");
}

// The test uses ORVEX_MAX_DEVICES, but the message and the type name spell out 127, so a change of
// that limit has to touch all three. Text that is not a whole number is refused by the cast.
CLI::Validator DeviceIndex() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        int index = -1;
        bool parsed = CLI::detail::lexical_cast(text, index);
        return parsed && index >= 0 && index < ORVEX_MAX_DEVICES ? "" : "allows a device index 0 to 127";
      },
      "0-127");
}

// The texts of acquire's options that are checked once the whole line is known.
struct AcquireTexts {
  // Kept as text because their meaning waits for the rest of the line: without --format the format
  // comes from the output's name, which may be typed after any other option. FinishAcquireOptions
  // turns them into fields of AcquireOptions.
  std::string format, progress;
  std::vector<std::string> meta;
};

// Binds acquire's options to fields of `options` and `texts`. CLI11 and the callback keep
// references to them and write during parse, so both objects must outlive the command's parsing;
// in main they are locals that last to its end.
void SetUpAcquire(CLI::App& command, AcquireOptions& options, AcquireTexts& texts) {
  command.add_flag("--nearest-rate", options.nearestRate,
                   "record at the rate the device takes even when it is more than 1 % from --rate");
  command.add_flag_callback("--no-calibrate", [&options] { options.calibrate = false; },
                            "skip calibration against the device's references");
  auto* duration = command.add_option("--duration", options.durationSeconds,
                                      "seconds to record: round(achieved rate x SECONDS) sets")
                       ->check(PositiveNumber());
  // ParseSetCount is called only for its problem text and its result is dropped. CLI11 converts
  // the accepted text into options.sets itself.
  auto* samples = command.add_option("--samples", options.sets, "sample sets to record (per channel)")
                      ->check(CLI::Validator(
                          [](std::string& text) -> std::string {
                            std::string problem;
                            orvex::tool::ParseSetCount(text, problem);
                            return problem;
                          },
                          "N>0"));
  // CLI11 refuses a line that gives both, so at most one of durationSeconds and sets is filled
  // when FinishAcquireOptions works out the length.
  duration->excludes(samples);
  command.add_flag("--counting", options.counting,
                   "with --simulate: each value is its set's number x range / 8388607, to check a "
                   "recording for gaps (use with --no-calibrate for exact numbers)");
  // The validator accepts just the names FormatFromName knows, which is what lets
  // FinishAcquireOptions dereference its result without a test.
  command.add_option("--format", texts.format,
                     "csv, wav, flac, hdf5 or raw (default from the file's extension: .csv, .wav, .flac, "
                     ".h5 or .hdf5, .raw)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return orvex::tool::FormatFromName(text) ? "" : "allows csv, wav, flac, hdf5 or raw";
          },
          "FORMAT"));
  // Checked after parsing, so that a missing one is reported with what it allows.
  command.add_option("--output,-o", options.output,
                     "file to write (required); - for standard output; standard output, FIFOs and character "
                     "devices take csv or raw");
  command.add_flag("--force", options.force,
                   "replace the output file (and its side file) if it exists: a new file is renamed over it, so a "
                   "link there is replaced, not followed");
  command.add_option("--progress", texts.progress,
                     "bar (redrawn on a terminal, the default), json (a JSON line a second on standard error) or none")
      ->type_name("bar|json|none")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return text == "bar" || text == "json" || text == "none" ? "" : "allows bar, json or none";
          },
          ""));
  command.add_option("--split", options.splitSeconds,
                     "start the next file of the recording every SECONDS of samples: run-00000.h5, run-00001.h5, ...")
      ->check(PositiveNumber());
  command.add_option("--align-on", options.alignOn,
                     "with several sources: measure their offsets on one sync signal that reaches CHANNEL of each, "
                     "to a fraction of a sample, and keep them in the files")
      ->type_name("CHANNEL")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // Exactly one digit is accepted, so "8", "00" and an empty text are all refused.
            return text.size() == 1 && text[0] >= '0' && text[0] <= '7' ? "" : "allows a channel, 0 to 7";
          },
          ""));
  command.add_flag("--csv-header", options.csvHeader,
                   "CSV: begin with # lines of the format version, start time, rate, ranges, names and units");
  // TakeAll overrides the TakeLast default that main sets, so that repeated pairs all survive.
  // expected(1) lets each --meta take one word; a vector option would otherwise go on to take the
  // words after it. The validator only checks the form, and FinishAcquireOptions parses the pair
  // again to keep it.
  command.add_option("--meta", texts.meta, "KEY=VALUE kept in the files (repeatable)")
      ->type_name("KEY=VALUE")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            std::string problem;
            orvex::tool::ParseMetaPair(text, problem);
            return problem;
          },
          ""));
  // LabelProblem calls an empty text a problem, but an empty comment is allowed here, hence the
  // extra text.empty() in the result.
  command.add_option("--comment", options.comment, "a comment kept in the files")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            std::string problem = orvex::tool::LabelProblem(text, orvex::tool::kMaxCommentBytes);
            return problem.empty() || text.empty() ? "" : "the comment " + problem;
          },
          ""))
      ->type_name("TEXT");
}

// Completes the options CLI11 cannot judge one by one. Returns an empty text when all is well.
std::string FinishAcquireOptions(AcquireOptions& options, const orvex::tool::SourceOptions& sourceOptions,
                                 const AcquireTexts& texts) {
  // The checks run in order and the first problem ends them, so a user sees one message at a time.
  // The sources are worked out first because the checks on several sources and on the rate below
  // need them.
  std::string problem;
  options.sources = sourceOptions.Sources(problem);
  if (!problem.empty()) return problem;
  // The validator of --meta has already parsed each text, so `pair` holds a value. Keys must be
  // unique: "--meta a=1 --meta a=2" is refused at the second. The pairs are appended to
  // options.meta, so a second call with the same options would find every key given twice.
  for (const std::string& text : texts.meta) {
    auto pair = orvex::tool::ParseMetaPair(text, problem);
    for (const auto& [key, value] : options.meta) {
      if (key == pair->first) return "--meta: the key " + key + " is given twice";
    }
    options.meta.push_back(*pair);
  }
  // Relies on main having copied a --simulate given before the command into options.simulated;
  // otherwise "orvex --simulate acquire --counting" would be refused.
  if (options.counting && options.simulated == 0) return "--counting: allowed only with --simulate";
  if (options.output.empty()) return "--output: missing; allows a file name, or - for standard output";
  // "bar" and an option not given both end as kBar. The validator has refused other words.
  options.progress = texts.progress == "json"   ? AcquireProgress::kJson
                     : texts.progress == "none" ? AcquireProgress::kNone
                                                : AcquireProgress::kBar;
  // A named format wins over the file's extension. Standard output, written "-", has no extension
  // to go by, so it needs --format unless FormatFromPath can tell.
  if (!texts.format.empty()) {
    options.format = *orvex::tool::FormatFromName(texts.format);
  } else {
    auto format = orvex::tool::FormatFromPath(options.output);
    if (!format) {
      return "--format: cannot tell from the name '" + options.output + "'; allows csv, wav, flac, hdf5 or raw";
    }
    options.format = *format;
  }
  if (options.csvHeader && options.format != FileFormat::kCsv) return "--csv-header: allowed only with csv";
  // Several sources, or parts, are several files (an HDF5 recording of several: one file).
  const orvex::tool::OutputKind kind = orvex::tool::OutputKindOf(options.output);
  // The output must be a plain file for several sources or for parts. The message blames --split
  // when it was given, even if there are several sources too, and --device otherwise.
  if ((options.sources.size() > 1 || options.splitSeconds) && kind != orvex::tool::OutputKind::kFile) {
    return std::string(options.splitSeconds ? "--split" : "--device") +
           ": a recording of several sources or parts goes to files; --output names a file";
  }
  // Lengths and format limits are judged at the requested rate here, before the device opens,
  // and again at the achieved one.
  const double rate = options.sources.front().rate;
  // This count stays local, for the limit check alone, and options keeps the duration: 10 s at a
  // requested 50000 are 500000 sets here, but 500100 if the device achieves 50010. It stays empty
  // when neither --duration nor --samples was given.
  std::optional<std::uint64_t> sets = options.sets;
  if (options.durationSeconds) {
    sets = orvex::tool::SetsForDuration(*options.durationSeconds, rate, problem);
    if (!problem.empty()) return "--duration: " + problem;
  }
  problem = orvex::tool::FormatLimitProblem(options.format, rate, sets);
  if (!problem.empty()) return problem;
  return orvex::tool::OutputProblem(options.output, options.format, options.force);
}

// `orvex acquire --from`: a remote source instead of a device, with the keys of a CURVE server.
void AddRemoteSource(CLI::App& command, orvex::tool::RemoteOptions& remote) {
  // As with --meta, TakeAll keeps every address instead of the last, and expected(1) stops one
  // --from from taking the words that follow it.
  command.add_option("--from", remote.from,
                     "record the source of a server (orvex serve) at tcp://HOST:PORT[/SOURCE] instead of a device "
                     "(repeatable; beside --device groups, local devices too)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command.add_option("--key", remote.keyFile, "with --from: this client's secret key file (orvex keygen)");
  command.add_option("--server-key", remote.serverKeyFile, "with --from: the server's public key file");
  command.add_option("--repair-wait", remote.repairWaitSeconds,
                     "with --from: seconds a missed message is waited for before it is a gap (default 2)")
      ->check(PositiveNumber());
}

// The device settings belong to the server with --from: they are refused here, unless --device
// names local devices to record beside the remote sources (the settings are theirs then).
std::string RemoteSourceProblem(const CLI::App& command, const orvex::tool::RemoteOptions& remote) {
  // These three options mean something only for a remote source, so without --from they are
  // refused and with it they pass. Only acquire's own options are counted here.
  const bool remoteOnly = command.count("--key") || command.count("--server-key") || command.count("--repair-wait");
  if (remote.from.empty()) return remoteOnly ? "--key, --server-key and --repair-wait: allowed only with --from" : "";
  if (command.count("--device")) return {};
  // The first local setting found in the order of this list is the one reported, so "--from
  // ADDRESS --rate 1000" answers "--rate: the server sets it; not allowed with --from". CLI11's
  // count() throws for a name the command does not have, so each name here must remain an option
  // of acquire.
  for (const char* local : {"--device", "--channels", "--range", "--rate", "--coupling", "--clock", "--no-calibrate",
                            "--counting", "--simulate"}) {
    if (command.count(local)) return std::string(local) + ": the server sets it; not allowed with --from";
  }
  return {};
}

// `orvex serve`: the options of sources as acquire takes them (SourceOptions), the source ids,
// acquire's calibration and counting, and the network.
struct ServeTexts {
  std::string sources;
};

// Devices are set up through the same AcquireOptions struct that acquire uses, held in
// options.device. As in SetUpAcquire, CLI11 and the callback keep references into `options` and
// `texts`, which must last until the line is parsed.
void SetUpServe(CLI::App& command, orvex::tool::ServeOptions& options, ServeTexts& texts) {
  orvex::tool::AcquireOptions& device = options.device;
  command.add_option("--source", texts.sources,
                     "source ids, one per device, as lab1/0,lab1/1 (default HOST/INDEX)");
  command.add_flag_callback("--no-calibrate", [&device] { device.calibrate = false; },
                            "skip calibration against the devices' references");
  command.add_flag("--counting", device.counting,
                   "with --simulate: each value is its set's number x range / 8388607");
  command.add_option("--bind", options.bind,
                     "address to listen on (default 127.0.0.1); another than loopback needs --key or --insecure");
  // The upper limit is 65534 because the blocks use the next port: 65534 + 1 is 65535, the highest
  // port there is.
  command.add_option("--port", options.port, "requests on PORT, blocks on PORT + 1 (default 5710); 0: any free")
      ->check(CLI::Range(0, 65534));
  command.add_option("--retain", options.retainSeconds,
                     "seconds of each source kept for repair (default 10, at most 512 MiB per source)")
      ->check(PositiveNumber());
  command.add_option("--max-subscribers", options.maxSubscribers, "connections to the blocks port at most (default 32)")
      ->check(CLI::Range(1, 100000));
  command.add_option("--key", options.keyFile, "the server's secret key file (orvex keygen): CURVE");
  command.add_option("--allow", options.allowFolder, "folder of the clients' public keys (*.key), with --key");
  command.add_flag("--insecure", options.insecure, "allow an address other than loopback without CURVE");
  command.add_option("--duration", options.durationSeconds, "stop after SECONDS (default: at SIGINT or SIGTERM)")
      ->check(PositiveNumber());
}

std::string FinishServeOptions(orvex::tool::ServeOptions& options, const orvex::tool::SourceOptions& sourceOptions,
                               const CLI::App& command, const ServeTexts& texts) {
  std::string problem;
  // Must come before the comparison of ids with devices below, which counts options.settings.
  options.settings = sourceOptions.Sources(problem);
  if (!problem.empty()) return problem;
  // Without --device: every device that opens, each with what the options give.
  options.everyDevice = command.count("--device") == 0;
  // Splits at commas. For "lab1/0,lab1/1" the first pass takes 6 characters and moves `start` to
  // 7; the second finds no comma, takes the rest and sets `start` to 14, past the size of 13,
  // which ends the loop. Because `start` may equal the size, a trailing comma yields an empty last
  // id, which is kept in the list. An empty text yields no ids at all.
  for (std::size_t start = 0; !texts.sources.empty() && start <= texts.sources.size();) {
    const std::size_t comma = texts.sources.find(',', start);
    options.sources.push_back(texts.sources.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    start = comma == std::string::npos ? texts.sources.size() + 1 : comma + 1;
  }
  // The number of ids can be compared only when --device names the devices; without it, how many
  // will open is not known yet. Two --device groups with one id answer "names 1 sources for 2
  // devices".
  if (!options.everyDevice && !options.sources.empty() && options.sources.size() != options.settings.size()) {
    return "--source: names " + std::to_string(options.sources.size()) + " sources for " +
           std::to_string(options.settings.size()) + " devices";
  }
  return orvex::tool::ServeOptionsProblem(options);
}

// The single way a bad argument is reported: one line on standard error and exit status 2.
int UsageFailure(const std::string& line) {
  std::fprintf(stderr, "orvex: %s\n", line.c_str());
  return kExitUsage;
}

}  // namespace

// Declares the commands and their options, parses the line, then completes and checks what CLI11
// could not judge, and runs the one command chosen. The variables that options are bound to are
// locals here, so they stay valid through the parse and the run.
int main(int argc, char** argv) {
  CLI::App app("orvex: record from Orvex data-acquisition devices (library " +
               std::string(GetOrvexVersion()) + ")");
  // The formatter and the option defaults set below are copied into a subcommand when it is added,
  // so both have to be set before the first add_subcommand.
  app.formatter(std::make_shared<HelpFormatter>());
  // Exactly one command per line: none or two are parse errors, handled in the last catch below.
  app.require_subcommand(1);
  // A repeated option counts as its last value, as in most command-line tools.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.set_version_flag("--version", std::string(GetOrvexVersion()));

  // Also before the command (orvex --simulate list), where a user is as likely to put it.
  int globalSimulated = 0;
  AddSimulateOption(app, globalSimulated);

  int listSimulated = 0;
  CLI::App* list = app.add_subcommand("list", "list the attached devices and whether they open");
  AddSimulateOption(*list, listSimulated);
  std::string listFrom, listKey, listServerKey;
  list->add_option("--from", listFrom, "list the sources of the server at tcp://HOST:PORT instead");
  list->add_option("--key", listKey, "this client's secret key file (orvex keygen), for a CURVE server");
  list->add_option("--server-key", listServerKey, "the server's public key file, for a CURVE server");

  int infoSimulated = 0;
  int infoIndex = -1;
  CLI::App* info = app.add_subcommand("info", "show one device: its defaults and calibration references");
  info->add_option("N", infoIndex, "device index 0 to 127 (default 0)")->check(DeviceIndex());
  AddSimulateOption(*info, infoSimulated);

  AcquireOptions acquireOptions;
  AcquireTexts acquireTexts;
  CLI::App* acquire = app.add_subcommand("acquire", "record samples to a CSV, WAV, FLAC, HDF5 or raw file");
  acquire->footer("Example: orvex acquire --simulate --channels 0-3 --rate 50000 --duration 10 -o run.h5\n"
                  "--device N opens a source's group: --channels, --range, --rate, --coupling, --clock, --name,\n"
                  "--unit and --scale after it apply to that device, before any --device to every one.\n"
                  "Row n of the file is set n of the stream: lost sets are filled (NaN, or 0 in WAV and FLAC)\n"
                  "and listed as gaps. Ctrl-C stops and keeps a valid file. Exit status 1 when samples were\n"
                  "lost or the file could not be written.");
  // Built before the parse because it adds its options to the command, and kept because
  // FinishAcquireOptions asks it for the sources afterwards.
  const orvex::tool::SourceOptions acquireSources(*acquire);
  SetUpAcquire(*acquire, acquireOptions, acquireTexts);
  AddSimulateOption(*acquire, acquireOptions.simulated);
  orvex::tool::RemoteOptions remoteOptions;
  AddRemoteSource(*acquire, remoteOptions);

  orvex::tool::ServeOptions serveOptions;
  ServeTexts serveTexts;
  CLI::App* serve = app.add_subcommand("serve", "publish devices' stamped blocks over the network (ZeroMQ)");
  serve->footer("Example: orvex serve --simulate=2 --rate 100000\n"
                "Without --device every device that opens is served; --device N opens a source's group as for\n"
                "orvex acquire. Prints its endpoints, then runs until Ctrl-C or SIGTERM. Loopback only unless --bind names\n"
                "another address, which needs CURVE (--key, --allow) or --insecure. The wire format is in\n"
                "docs/network.md.");
  const orvex::tool::SourceOptions serveSources(*serve);
  SetUpServe(*serve, serveOptions, serveTexts);
  AddSimulateOption(*serve, serveOptions.device.simulated);

  std::string keygenName;
  bool keygenForce = false;
  CLI::App* keygen = app.add_subcommand("keygen", "make a CURVE key pair: NAME.key and NAME.key_secret");
  keygen->add_option("NAME", keygenName, "the files' name, without extension")->required();
  keygen->add_flag("--force", keygenForce, "replace existing files");

  CLI::App* doctor = app.add_subcommand("doctor", "check, step by step, why a device does not open");
  doctor->footer("One line per check, with the fix for each that fails. Exit status 0 when none failed.");

  orvex::tool::PlotOptions plotOptions;
  CLI::App* plot = app.add_subcommand("plot", "show a recording in a window, or write its picture to a PNG file");
  plot->add_option("FILE", plotOptions.file, "a recording of orvex acquire (HDF5, raw, WAV, FLAC or CSV)");
  plot->add_option("--output,-o", plotOptions.output, "write the picture to this PNG file instead of opening a window");
  plot->add_option("--span", plotOptions.span,
                   "START:END, the span of the spectrum and RMS in seconds from the start (default all)");
  plot->add_option("--format", plotOptions.format, "what the file holds: csv, wav, flac, hdf5 or raw (default from "
                                                   "the file)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            for (const char* name : {"csv", "wav", "flac", "hdf5", "raw"}) {
              if (text == name) return {};
            }
            return "allows csv, wav, flac, hdf5 or raw";
          },
          "FORMAT"));
  plot->footer("Runs the Python package's viewer (python3 -m orvex.view, with python3-matplotlib): every channel\n"
               "over the whole recording, gaps shaded by cause, clipping marked, the spectrum and RMS of a span.\n"
               "Python is ORVEX_PYTHON, else /usr/bin/python3, else python3 on the PATH.");

  // CLI11 reports help and version requests as exceptions derived from ParseError, so their
  // handlers must stand before the general one. For them app.exit prints the text and returns 0;
  // real errors go through UsageFailure, so that they exit with 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    // No command was recognised, so CLI11's own message is replaced with one that lists the
    // commands. "orvex lst" is told that 'lst' is not one; an empty line, or one that starts with
    // an option, is told that the command is missing.
    if (app.get_subcommands().empty()) {
      std::string word = argc > 1 ? std::string(argv[1]) : "";
      if (word.empty() || word.starts_with('-')) {
        return UsageFailure("command: missing; allows list, info, acquire, serve, keygen, doctor or plot");
      }
      return UsageFailure("command: '" + word + "' is not one; allows list, info, acquire, serve, keygen, doctor or plot");
    }
    return UsageFailure(error.what());
  }

  // A count given after the command wins over one given before it: "orvex --simulate=4 list" uses
  // 4 devices, "orvex --simulate=4 list --simulate=2" uses 2. This has to run before the commands
  // and the checks below, which read only the command's own count.
  for (int* simulated : {&listSimulated, &infoSimulated, &acquireOptions.simulated, &serveOptions.device.simulated}) {
    if (*simulated == 0) *simulated = globalSimulated;
  }
  if (*doctor) return orvex::tool::RunDoctor();
  // Has to stand before the plain `list` below, which would otherwise list local devices despite
  // --from.
  if (*list && !listFrom.empty()) return orvex::tool::RunRemoteList(listFrom, listKey, listServerKey);
  if (*plot) {
    // FILE is not marked as required for CLI11, so that a missing one is answered in the tool's
    // own words.
    if (plotOptions.file.empty()) return UsageFailure("FILE: missing; allows a recording of orvex acquire");
    return orvex::tool::RunPlot(plotOptions);
  }
  if (*list) return orvex::tool::RunList(listSimulated);
  if (*keygen) return orvex::tool::RunKeygen(keygenName, keygenForce);
  if (*serve) {
    std::string serveProblem = FinishServeOptions(serveOptions, serveSources, *serve, serveTexts);
    if (!serveProblem.empty()) return UsageFailure(serveProblem);
    return orvex::tool::RunServe(serveOptions);
  }
  if (*info) {
    // infoIndex is still -1 when no index was typed, and max turns that into device 0.
    return orvex::tool::RunInfo(std::max(infoIndex, 0), infoSimulated);
  }
  // Comes before FinishAcquireOptions so that a device setting typed beside --from is reported as
  // the server's business and not by a later check of its value or of the output.
  if (std::string problem = RemoteSourceProblem(*acquire, remoteOptions); !problem.empty()) return UsageFailure(problem);
  std::string problem = FinishAcquireOptions(acquireOptions, acquireSources, acquireTexts);
  if (!problem.empty()) return UsageFailure(problem);
  // Tells RunAcquireFrom whether local devices were named as well. Without --device the sources in
  // acquireOptions come from defaults the user did not ask for, and this flag is what tells the
  // two cases apart.
  remoteOptions.withDevices = acquire->count("--device") > 0;
  if (!remoteOptions.from.empty()) return orvex::tool::RunAcquireFrom(acquireOptions, remoteOptions);
  return orvex::tool::RunAcquire(acquireOptions);
}
