/*
 * Judges an output path before anything is created and returns the first problem found as text, or
 * an empty string. Standard output is settled by format alone; for a path the folder is checked
 * first, then the file, then its side file.
 */
#include "output_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "space_reserve.h"

namespace orvex::tool {

namespace {

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// A problem with `path` as a file to create or replace.
std::string FileProblem(const std::string& path, bool replace) {
  struct stat status {};
  // A name that cannot be looked up counts as free to create.
  if (::stat(path.c_str(), &status) != 0) return {};
  if (S_ISDIR(status.st_mode)) return Quoted(path) + " is a folder";
  // Devices and FIFOs pass without --force, since OutputFile writes to them in place.
  if (S_ISREG(status.st_mode) && !replace) return Quoted(path) + " exists; --force replaces it";
  return {};
}

}  // namespace

std::string OutputProblem(const std::string& output, FileFormat format, bool replace) {
  const std::string prefix = "--output: ";
  if (output == "-") {
    if (format == FileFormat::kCsv || format == FileFormat::kRaw) return {};
    return prefix + "standard output takes csv or raw; " + FormatName(format) +
           " is completed by going back to its start and needs a file";
  }
  const std::string folder = FolderOf(output);
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return prefix + "the folder " + Quoted(folder) + " does not exist";
  if (!S_ISDIR(status.st_mode)) return prefix + Quoted(folder) + " is not a folder";
  // Creating a directory entry needs both write and search permission.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return prefix + "cannot write in the folder " + Quoted(folder) + ": " + std::strerror(errno);
  }
  if (std::string problem = FileProblem(output, replace); !problem.empty()) return prefix + problem;
  // For run.raw this looks at run.raw.json, the name RawWriter gives its side file.
  if (HasSideFile(format)) {
    if (std::string problem = FileProblem(output + ".json", replace); !problem.empty()) return prefix + problem;
  }
  return {};
}

}  // namespace orvex::tool
