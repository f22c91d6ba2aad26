// The output of a recording, judged before the device opens: a folder that is missing or not
// writable, a file that exists (kept unless --force), a format that a stream (standard output, a
// FIFO, a character device) cannot take.
#pragma once

#include <string>

#include "sample_writer.h"

namespace orvex::tool {

// The problem in the words of an argument check ("--output: ..."), or empty when the recording
// can be written. `replace`: existing files may be replaced (--force).
std::string OutputProblem(const std::string& output, FileFormat format, bool replace);

}  // namespace orvex::tool
