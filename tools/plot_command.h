// `orvex plot FILE`: shows a recording with the Python package's viewer (python3 -m orvex.view)
// in a window, or writes its picture to a PNG file (-o FILE.png).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvex::tool {

struct PlotOptions {
  std::string file;    // the recording
  std::string output;  // the PNG file to write; empty: open a window
  std::string span;    // START:END in seconds, the span of the spectrum and RMS; empty: all
  std::string format;  // what the file holds; empty: the viewer tells from the file
};

// The Python to run: the environment's ORVEX_PYTHON when set, else Debian's /usr/bin/python3
// (where python3-orvex and python3-matplotlib are installed) when it is there, else python3 on
// the PATH.
std::string PythonInterpreter(const char* fromEnvironment, bool debianPythonExists);

// The folder of Python packages that sits beside the program as the build tree stages them and
// as installing lays them out (the program's folder/../lib/python3/dist-packages), when it holds the
// viewer; empty otherwise.
std::string PythonPackagesBeside(const std::filesystem::path& program);

// The interpreter's arguments after its name: a short start-up script, then the viewer's own.
std::vector<std::string> ViewerArguments(const PlotOptions& options);

// Runs the viewer in place of this process. Returns only when Python cannot be started: 1,
// after one line that says so.
int RunPlot(const PlotOptions& options);

}  // namespace orvex::tool
