// The files of a recording: which file each source's rows go to, part after part.
//
// A recording of one source is one file (and its side file), `--output` as given. Of several
// sources, HDF5 holds all of them in one file (each in /sources/<key>); the other formats write
// one file per source, its key before the extension: run.device0.wav, run.lab1-0.wav, each with
// its side file. With --split every part is a file (or a set of files) of its own, its number
// before the extension: run-00000.h5, run-00001.h5, ...; run-00000.device0.wav.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sample_writer.h"

namespace orvex::tool {

// The file of a recording to `output` for the source of `key` (empty: the recording's one file)
// and part `part` (-1: not split), as above.
std::string RecordingFilePath(const std::string& output, const std::string& key, int part);

class RecordingFiles {
 public:
  // The sources' facts in `infos` (their recording id, reference time and ids set); a part is
  // `partSeconds` of each source's rows when given. Makes the files of part 0 at once.
  RecordingFiles(FileFormat format, std::string output, std::vector<RecordingInfo> infos, bool replace,
                 std::optional<double> partSeconds);
  RecordingFiles(const RecordingFiles&) = delete;
  RecordingFiles& operator=(const RecordingFiles&) = delete;

  std::size_t Sources() const { return infos_.size(); }
  FileFormat Format() const { return format_; }
  const RecordingInfo& Info(std::size_t source) const { return infos_[source]; }
  // The rows of one part of source `source`; empty when the recording is not split.
  std::optional<std::uint64_t> PartRows(std::size_t source) const;
  // The writer of `source` for `part` (from any thread): made on the first asking, for every
  // source of the file at once where they share one.
  std::unique_ptr<SampleWriter> Writer(std::size_t source, int part);
  // The file `source` writes for `part`.
  std::string PathOf(std::size_t source, int part) const;
  // Whether the sources share one file (HDF5 of several sources).
  bool Shared() const { return shared_; }
  // `source` asks for no more parts after `lastPart`: a shared file made later finishes its node
  // at once with `end`.
  void SourceEnded(std::size_t source, int lastPart, const RecordingEnd& end);

 private:
  // The writers of `part` for every source; the lock is held.
  void MakePart(int part);

  FileFormat format_;
  std::string output_;
  std::vector<RecordingInfo> infos_;
  bool replace_;
  std::optional<double> partSeconds_;
  bool shared_;
  std::mutex lock_;
  // Writers made and not yet taken, by part and source.
  std::map<int, std::vector<std::unique_ptr<SampleWriter>>> waiting_;
  std::vector<std::optional<std::pair<int, RecordingEnd>>> ended_;  // per source
};

}  // namespace orvex::tool
