// orvex: list devices, show one, record from one to CSV, WAV, FLAC, HDF5 or raw files, check
// why a device does not open, show a recording.
//
// Exit status: 0 done, 1 a failure (a library error, lost samples), 2 a bad argument.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <string>

#include "acquisition.h"
#include "channel_list.h"
#include "device_report.h"
#include "doctor.h"
#include "orvex.h"
#include "output_check.h"
#include "plot_command.h"
#include "set_count.h"

namespace {

using orvex::tool::AcquireOptions;
using orvex::tool::FileFormat;

constexpr int kExitUsage = 2;

// Help that shows options as a user types them: "--simulate[=N]", not "--simulate{1} [=N]".
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* option, bool positional) const override {
    std::string name = CLI::Formatter::make_option_name(option, positional);
    for (std::size_t open; (open = name.find('{')) != std::string::npos;) {
      name.erase(open, name.find('}', open) - open + 1);
    }
    return name;
  }
  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_option_text().starts_with("[=")) return option->get_option_text();
    return CLI::Formatter::make_option_opts(option);
  }
};

// --simulate[=N] on every command: N virtual devices (1 without a number) instead of the bus.
void AddSimulateOption(CLI::App& command, int& simulated) {
  command.add_flag("--simulate{1}", simulated, "use N virtual devices (1 to 16) instead of the USB bus")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (text == "1" || text.empty()) return {};
            int count = 0;
            try {
              count = std::stoi(text);
            } catch (const std::exception&) {
            }
            return count >= 1 && count <= 16 && std::to_string(count) == text ? "" : "allows a count 1 to 16";
          },
          ""))
      ->option_text("[=N]");
}

CLI::Validator PositiveNumber() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0.0;
        bool parsed = CLI::detail::lexical_cast(text, value);
        return parsed && std::isfinite(value) && value > 0.0 ? "" : "allows a number above 0";
      },
      "NUMBER>0");
}

CLI::Validator DeviceIndex() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        int index = -1;
        bool parsed = CLI::detail::lexical_cast(text, index);
        return parsed && index >= 0 && index < ORVEX_MAX_DEVICES ? "" : "allows a device index 0 to 127";
      },
      "0-127");
}

void SetUpAcquire(CLI::App& command, AcquireOptions& options, std::string& channelText,
                  std::string& rangeText, std::string& formatText) {
  command.add_option("--device", options.device, "device index (default 0)")->check(DeviceIndex());
  command.add_option("--channels", channelText, "channels, as 0,3 or 0-7 (default all)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            std::string problem;
            orvex::tool::ParseChannelList(text, problem);
            return problem.empty() ? "" : "allows channels 0 to 7 as 0,3 or 0-7: " + problem;
          },
          "LIST"));
  command.add_option("--range", rangeText, "input range in volts: 10, 1 or 0.1 (default 10)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return text == "10" || text == "1" || text == "0.1" ? "" : "allows 10, 1 or 0.1 (volts)";
          },
          "10|1|0.1"));
  command.add_option("--rate", options.rate, "samples per second per channel (default 10000)")
      ->check(PositiveNumber());
  command.add_flag("--nearest-rate", options.nearestRate,
                   "record at the rate the device takes even when it is more than 1 % from --rate");
  command.add_option("--coupling", options.coupling, "input coupling: dc or ground (default dc)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return text == "dc" || text == "ground" ? "" : "allows dc or ground";
          },
          "dc|ground"));
  command.add_flag_callback("--no-calibrate", [&options] { options.calibrate = false; },
                            "skip calibration against the device's references");
  auto* duration = command.add_option("--duration", options.durationSeconds,
                                      "seconds to record: round(achieved rate x SECONDS) sets")
                       ->check(PositiveNumber());
  auto* samples = command.add_option("--samples", options.sets, "sample sets to record (per channel)")
                      ->check(CLI::Validator(
                          [](std::string& text) -> std::string {
                            std::string problem;
                            orvex::tool::ParseSetCount(text, problem);
                            return problem;
                          },
                          "N>0"));
  duration->excludes(samples);
  command.add_flag("--counting", options.counting,
                   "with --simulate: each value is its set's number x range / 8388607, to check a "
                   "recording for gaps (use with --no-calibrate for exact numbers)");
  command.add_option("--format", formatText,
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
}

// Completes the options CLI11 cannot judge one by one. Returns an empty text when all is well.
std::string FinishAcquireOptions(AcquireOptions& options, const std::string& channelText,
                                 const std::string& rangeText, const std::string& formatText) {
  if (options.counting && options.simulated == 0) return "--counting: allowed only with --simulate";
  if (options.output.empty()) return "--output: missing; allows a file name, or - for standard output";
  std::string problem;
  options.channels = orvex::tool::ParseChannelList(channelText.empty() ? "0-7" : channelText, problem);
  options.rangeVolts = rangeText == "1" ? ORVEX_RANGE_1V : rangeText == "0.1" ? ORVEX_RANGE_100MV : ORVEX_RANGE_10V;
  if (!formatText.empty()) {
    options.format = *orvex::tool::FormatFromName(formatText);
  } else {
    auto format = orvex::tool::FormatFromPath(options.output);
    if (!format) {
      return "--format: cannot tell from the name '" + options.output + "'; allows csv, wav, flac, hdf5 or raw";
    }
    options.format = *format;
  }
  // Lengths and format limits are judged at the requested rate here, before the device opens,
  // and again at the achieved one.
  std::optional<std::uint64_t> sets = options.sets;
  if (options.durationSeconds) {
    sets = orvex::tool::SetsForDuration(*options.durationSeconds, options.rate, problem);
    if (!problem.empty()) return "--duration: " + problem;
  }
  problem = orvex::tool::FormatLimitProblem(options.format, options.rate, sets);
  if (!problem.empty()) return problem;
  return orvex::tool::OutputProblem(options.output, options.format, options.force);
}

int UsageFailure(const std::string& line) {
  std::fprintf(stderr, "orvex: %s\n", line.c_str());
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("orvex: record from Orvex data-acquisition devices (library " +
               std::string(GetOrvexVersion()) + ")");
  app.formatter(std::make_shared<HelpFormatter>());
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

  int infoSimulated = 0;
  int infoIndex = -1;
  CLI::App* info = app.add_subcommand("info", "show one device: its defaults and calibration references");
  info->add_option("N", infoIndex, "device index 0 to 127")->check(DeviceIndex());
  AddSimulateOption(*info, infoSimulated);

  AcquireOptions acquireOptions;
  std::string channelText, rangeText, formatText;
  CLI::App* acquire = app.add_subcommand("acquire", "record samples to a CSV, WAV, FLAC, HDF5 or raw file");
  acquire->footer("Example: orvex acquire --simulate --channels 0-3 --rate 50000 --duration 10 -o run.h5\n"
                  "Row n of the file is set n of the stream: lost sets are filled (NaN, or 0 in WAV and FLAC)\n"
                  "and listed as gaps. Ctrl-C stops and keeps a valid file. Exit status 1 when samples were\n"
                  "lost or the file could not be written.");
  SetUpAcquire(*acquire, acquireOptions, channelText, rangeText, formatText);
  AddSimulateOption(*acquire, acquireOptions.simulated);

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

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    if (app.get_subcommands().empty()) {
      std::string word = argc > 1 ? std::string(argv[1]) : "";
      if (word.empty() || word.starts_with('-')) return UsageFailure("command: missing; allows list, info, acquire, doctor or plot");
      return UsageFailure("command: '" + word + "' is not one; allows list, info, acquire, doctor or plot");
    }
    return UsageFailure(error.what());
  }

  for (int* simulated : {&listSimulated, &infoSimulated, &acquireOptions.simulated}) {
    if (*simulated == 0) *simulated = globalSimulated;
  }
  if (*doctor) return orvex::tool::RunDoctor();
  if (*plot) {
    if (plotOptions.file.empty()) return UsageFailure("FILE: missing; allows a recording of orvex acquire");
    return orvex::tool::RunPlot(plotOptions);
  }
  if (*list) return orvex::tool::RunList(listSimulated);
  if (*info) {
    if (infoIndex < 0) return UsageFailure("N: missing; allows a device index 0 to 127");
    return orvex::tool::RunInfo(infoIndex, infoSimulated);
  }
  std::string problem = FinishAcquireOptions(acquireOptions, channelText, rangeText, formatText);
  if (!problem.empty()) return UsageFailure(problem);
  return orvex::tool::RunAcquire(acquireOptions);
}
