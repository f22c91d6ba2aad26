/*
 * Replaces the running process with a Python interpreter that shows the recording. RunPlot first
 * extends PYTHONPATH when the viewer's package lies beside the program, then picks the
 * interpreter, builds its arguments and calls execvp. The helpers take what they need as
 * parameters, so the choices can be tried without starting Python.
 */
#include "plot_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace orvex::tool {

namespace {

// Run with python3 -c: the viewer's module, or one line saying why it cannot be loaded. The
// current folder is taken off the module path so that a file there cannot stand in for a
// module.
constexpr const char* kStartViewer =
    "import sys\n"
    "if sys.path and sys.path[0] in ('', '.'):\n"
    "    del sys.path[0]\n"
    "try:\n"
    "    from orvex import view\n"
    "except ImportError as error:\n"
    "    sys.stderr.write('orvex plot: %s cannot load the Python package orvex (%s): install python3-orvex, '\n"
    "                     'or name the folder that holds it in PYTHONPATH\\n' % (sys.executable, error))\n"
    "    sys.exit(1)\n"
    "sys.exit(view.main(sys.argv[1:], prog='orvex plot', png_option='-o'))\n";

constexpr const char* kDebianPython = "/usr/bin/python3";

}  // namespace

std::string PythonInterpreter(const char* fromEnvironment, bool debianPythonExists) {
  // A variable that is set but empty counts as not set.
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  return debianPythonExists ? kDebianPython : "python3";
}

std::string PythonPackagesBeside(const std::filesystem::path& program) {
  std::error_code error;
  // Two steps up from the program: /usr/bin/orvex gives /usr/lib/python3/dist-packages. With the
  // error code, a folder that cannot be examined counts as absent instead of throwing.
  std::filesystem::path packages = program.parent_path().parent_path() / "lib/python3/dist-packages";
  if (!std::filesystem::exists(packages / "orvex/view.py", error)) return {};
  return packages.string();
}

// Python hands what follows the -c script to it as sys.argv[1:]. A file run.raw with the span 0:2
// gives run.raw --span 0:2 there; empty options are left out, so that the viewer uses its
// defaults.
std::vector<std::string> ViewerArguments(const PlotOptions& options) {
  std::vector<std::string> arguments{"-c", kStartViewer, options.file};
  if (!options.output.empty()) arguments.insert(arguments.end(), {"--png", options.output});
  if (!options.span.empty()) arguments.insert(arguments.end(), {"--span", options.span});
  if (!options.format.empty()) arguments.insert(arguments.end(), {"--format", options.format});
  return arguments;
}

int RunPlot(const PlotOptions& options) {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  std::string packages = error ? std::string() : PythonPackagesBeside(program);
  if (!packages.empty()) {
    const char* path = std::getenv("PYTHONPATH");
    // Put in front, so that the package belonging to this program is found before others of its
    // name; the user's own entries stay behind it.
    std::string searched = path != nullptr && *path != '\0' ? packages + ":" + path : packages;
    setenv("PYTHONPATH", searched.c_str(), 1);
  }
  std::string python = PythonInterpreter(std::getenv("ORVEX_PYTHON"), access(kDebianPython, X_OK) == 0);

  std::vector<std::string> arguments = ViewerArguments(options);
  arguments.insert(arguments.begin(), python);
  // Holds pointers into `arguments`, which must not change from here on. The list starts with the
  // interpreter's name and ends with a null pointer, as execvp requires.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Buffered stdio output would be lost when the process image is replaced.
  std::fflush(nullptr);
  // Comes back only on failure. A name without a slash, such as python3, is looked up on the PATH.
  execvp(python.c_str(), argv.data());

  std::fprintf(stderr,
               "orvex plot: cannot run Python (%s): %s; install python3-orvex and python3-matplotlib, or name "
               "the interpreter in ORVEX_PYTHON\n",
               python.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace orvex::tool
