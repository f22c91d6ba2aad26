#include "output_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_creation.h"
#include "space_reserve.h"

namespace orvex::tool {

namespace {

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// A problem with `path` as a file to create or replace. A link is judged as what it names (a
// link to a folder is refused as one), and any link exists: --force replaces the link itself.
std::string FileProblem(const std::string& path, bool replace) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {};
  struct stat named {};
  if (S_ISLNK(status.st_mode) && ::stat(path.c_str(), &named) == 0) status = named;
  if (S_ISDIR(status.st_mode)) return Quoted(path) + " is a folder";
  if (!replace && (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))) return Quoted(path) + " exists; --force replaces it";
  return {};
}

}  // namespace

std::string OutputProblem(const std::string& output, FileFormat format, bool replace) {
  const std::string prefix = "--output: ";
  // Looked at without opening: a FIFO's open waits for a reader.
  const OutputKind kind = OutputKindOf(output);
  if (IsStream(kind) && format != FileFormat::kCsv && format != FileFormat::kRaw) {
    const std::string stream = output == "-" ? "standard output" : Quoted(output) + " is " + StreamText(kind) + ", which";
    return prefix + stream + " takes csv or raw; " + FormatName(format) +
           " is completed by going back to its start and needs a file";
  }
  // Streams and devices are written as given; only a FIFO's side file goes into its folder.
  if (IsWrittenAsGiven(kind) && kind != OutputKind::kFifo) return {};
  const std::string folder = FolderOf(output);
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return prefix + "the folder " + Quoted(folder) + " does not exist";
  if (!S_ISDIR(status.st_mode)) return prefix + Quoted(folder) + " is not a folder";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return prefix + "cannot write in the folder " + Quoted(folder) + ": " + std::strerror(errno);
  }
  if (kind == OutputKind::kFile) {
    if (std::string problem = FileProblem(output, replace); !problem.empty()) return prefix + problem;
  }
  if (const std::string side = SideFilePath(format, output); !side.empty()) {
    if (std::string problem = FileProblem(side, replace); !problem.empty()) return prefix + problem;
  }
  return {};
}

}  // namespace orvex::tool
