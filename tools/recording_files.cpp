/*
 * Names the files of a recording and hands out their writers, one per source and part. Writers
 * made ahead wait in waiting_ until Writer moves them out: part 0 for every source, and each later
 * part of a shared file as soon as one source reaches it. Where sources have files of their own,
 * later parts are made on request and never wait. ended_ and waiting_ are changed under one lock,
 * so that a source that stops early is still finished in shared parts made before or after it.
 */
#include "recording_files.h"

#include <cmath>
#include <cstdio>

#include "hdf5_writer.h"

namespace orvex::tool {

namespace {

std::string PartText(int part) {
  char text[16];
  // Part 7 gives "-00007"; from 100000 on the number simply grows wider, and the buffer holds any
  // int.
  std::snprintf(text, sizeof text, "-%05d", part);
  return text;
}

}  // namespace

std::string RecordingFilePath(const std::string& output, const std::string& key, int part) {
  const std::size_t slash = output.find_last_of('/');
  std::size_t dot = output.find_last_of('.');
  // A dot counts as an extension only inside the last path component and not as its first
  // character: "run.d/out" and "a/.hidden" have none, so part and key go at their end.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == (slash == std::string::npos ? 0 : slash + 1)) {
    dot = output.size();  // no extension (a dot file's name is its stem)
  }
  std::string path = output.substr(0, dot);
  if (part >= 0) path += PartText(part);
  if (!key.empty()) path += "." + key;
  return path + output.substr(dot);
}

RecordingFiles::RecordingFiles(FileFormat format, std::string output, std::vector<RecordingInfo> infos, bool replace,
                               std::optional<double> partSeconds)
    : format_(format),
      output_(std::move(output)),
      infos_(std::move(infos)),
      replace_(replace),
      partSeconds_(partSeconds),
      shared_(format == FileFormat::kHdf5 && infos_.size() > 1),
      ended_(infos_.size()) {
  const std::lock_guard lock(lock_);
  MakePart(0);
}

std::optional<std::uint64_t> RecordingFiles::PartRows(std::size_t source) const {
  if (!partSeconds_) return std::nullopt;
  // Rounded to whole rows, and at least 1 so that a very short part still advances: 0.5 s at 3 S/s
  // is 1.5, which gives 2 rows.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(*partSeconds_ * infos_[source].achievedRate)));
}

std::string RecordingFiles::PathOf(std::size_t source, int part) const {
  const std::string key = shared_ || infos_.size() == 1 ? "" : SourceKey(infos_[source].sourceId);
  return RecordingFilePath(output_, key, partSeconds_ ? part : -1);
}

void RecordingFiles::MakePart(int part) {
  std::vector<RecordingInfo> infos = infos_;
  for (std::size_t source = 0; source < infos.size(); ++source) {
    if (const std::optional<std::uint64_t> rows = PartRows(source)) {
      // Set in a copy, so infos_ stays free of part facts. With 10,000 rows a part, part 3 starts
      // at row 30,000; sources of different rates get different row numbers for the same part.
      infos[source].part = PartFacts{part, static_cast<std::uint64_t>(part) * *rows, *partSeconds_};
    }
  }
  std::vector<std::unique_ptr<SampleWriter>> writers(infos.size());
  if (shared_) {
    writers = MakeHdf5Writers(PathOf(0, part), infos, replace_);
    // The nodes of sources that ended before this part say so at once.
    for (std::size_t source = 0; source < writers.size(); ++source) {
      if (ended_[source]) {
        writers[source]->Finish(ended_[source]->second);
        writers[source].reset();
      }
    }
  } else {
    // One file per source: made as each source gets to the part (part 0: every source now).
    for (std::size_t source = 0; source < infos.size(); ++source) {
      if (part == 0) writers[source] = MakeWriter(format_, PathOf(source, part), infos[source], replace_);
    }
  }
  waiting_[part] = std::move(writers);
}

std::unique_ptr<SampleWriter> RecordingFiles::Writer(std::size_t source, int part) {
  const std::lock_guard lock(lock_);
  if (!shared_ && part > 0) {
    RecordingInfo info = infos_[source];
    if (const std::optional<std::uint64_t> rows = PartRows(source)) {
      info.part = PartFacts{part, static_cast<std::uint64_t>(part) * *rows, *partSeconds_};
    }
    return MakeWriter(format_, PathOf(source, part), info, replace_);
  }
  if (!waiting_.contains(part)) MakePart(part);
  // The writer is moved out, so each source should ask for a part once. Entries of ended sources
  // are already null and do not keep the part waiting.
  std::unique_ptr<SampleWriter> writer = std::move(waiting_[part][source]);
  // A part whose writers were all taken is done with.
  bool all = true;
  for (const auto& left : waiting_[part]) all = all && !left;
  if (all) waiting_.erase(part);
  return writer;
}

void RecordingFiles::SourceEnded(std::size_t source, int lastPart, const RecordingEnd& end) {
  const std::lock_guard lock(lock_);
  // Noted for MakePart, which finishes this source in shared parts made from now on; the loop
  // below covers those already waiting. If it ends with part 2 while a faster source has opened
  // part 3, its node in part 3 is finished here.
  ended_[source] = std::pair{lastPart, end};
  // Parts made already that it will not take: its nodes there say how it ended.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->first > lastPart && it->second[source]) {
      it->second[source]->Finish(end);
      it->second[source].reset();
    }
    bool all = true;
    for (const auto& left : it->second) all = all && !left;
    it = all ? waiting_.erase(it) : std::next(it);
  }
}

}  // namespace orvex::tool
