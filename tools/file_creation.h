// How the tool creates its files: never through a name someone else may have planted.
// - A name the tool invents (a working file that is later renamed into place) is unique and
//   created exclusively, without following links, in the folder of the file it becomes.
// - The user's output path is created exclusively; with --force a fresh working file is renamed
//   over it before anything is written, so that a link at that name is replaced, not written
//   through.
// - Standard output ("-", or a path that names it such as /dev/stdout), a FIFO and a character
//   device are streams, written as given; so is a block device, which also seeks.
#pragma once

#include <string>

namespace orvex::tool {

// What an output path names.
enum class OutputKind {
  kFile,            // a file to create (or replace), or a regular file that exists
  kStandardOutput,  // "-", or a path that opens this process's standard output
  kFifo,
  kCharacterDevice,
  kBlockDevice,     // written as given, like a file that exists, but never replaced
};

// Looks at the path as it is now (following links, as opening it would).
OutputKind OutputKindOf(const std::string& path);
// Standard output, a FIFO or a character device: written in order, without going back.
bool IsStream(OutputKind kind);
// A path that is opened as it is, never created nor replaced.
bool IsWrittenAsGiven(OutputKind kind);
// "standard output", "a FIFO", "a character device" (empty for a file).
std::string StreamText(OutputKind kind);

// Creates a working file for `target`: a unique hidden name in the target's folder, created with
// O_EXCL | O_NOFOLLOW (mode 0666 less the umask). Returns its descriptor and sets `workingPath`;
// throws std::system_error naming `target`.
int CreateWorkingFile(const std::string& target, std::string& workingPath);
// A unique working name for `target` that does not exist now, for a library that creates the
// file itself by path (it must create it exclusively).
std::string WorkingName(const std::string& target);

// Renames `working` to `target`. An existing target is replaced only with `replace`; otherwise
// the rename fails with EEXIST (atomically, where the file system can tell). Throws
// std::system_error naming `target`; the working file is left where it was.
void MoveIntoPlace(const std::string& working, const std::string& target, bool replace);

// Opens the user's output path for writing, as the rules above say: `replace` (--force) lets
// an existing file be replaced. Throws std::system_error ("cannot create run.csv: File exists").
int OpenOutput(const std::string& path, bool replace);

}  // namespace orvex::tool
