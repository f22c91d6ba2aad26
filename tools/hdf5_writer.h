// HDF5 through libhdf5's C API, in SWMR mode, so that another process reads the file while it
// grows (h5py: File(path, "r", libver="latest", swmr=True), then refresh() the datasets).
//
// A source's node (the root group of a recording of one source; /sources/<key> of each source
// of a recording of several) holds:
//   samples   float32 (sets, channels), chunked and extendible; lost sets are NaN; attributes
//             units = "V", sample_rate, start_time, start_time_ns and starting_time (row n was
//             sampled at start_time + n / sample_rate within a segment); axes labelled "time"
//             and "channel", the second with the scale channel_names
//   gaps      int64 (gaps, 4): first set, length, estimated (0 exact, 1 estimated), cause (0 host,
//             1 device, 2 network); attributes columns and causes name them
//   time      int64 (rows, 2): a set and its stamp in ns since 1970, about one a second: the
//             source's time as its stamps tell it, drift and all
//   segments  int64 (rows, 4): first set, the set's number in its stream, the stream id, its stamp
//   clock     int64 (rows, 6): first set, synchronised, estimated and maximum error (ns), clock
//             steps so far, the last step's size (ns)
//   channel_names  the channel names, in column order
// and the source's facts as attributes: sample_rate, requested_rate, channels, range_volts (when
// all channels share one), ranges_volts, channel_names, channel_units, channel_scales, coupling,
// reference_clock, calibration (gain and offset per channel), calibration_result, start_time,
// start_time_ns, device, library_version, source_id, the remote facts, clock_steps and
// complete (int8) and end (text), which say 0 and "" until the source ends; with clipping
// counted, clipped_samples and first_clipped_set (-1: none), rewritten in place at each flush that
// follows clipping.
// The root group holds format_version, recording_id, reference_time_ns, the comment and the
// group /meta (one string attribute per --meta key); a recording of several sources also lists
// them (sources, source_groups) and says at its root whether all of them completed.
//
// SWMR allows no new objects or attributes once it runs. A recording of one source writes its
// attributes when the first set arrives and starts SWMR then; a recording of several creates
// every source's node with its attributes when the file is made (start_time "" and
// start_time_ns 0 until the source's first set, rewritten in place) and starts SWMR at once.
//
// Rows wait in memory and are written (the dataset extended) and flushed at every flush of the
// recording (kFlushInterval, at least twice a second), so a recording cut short keeps all but the
// last half second or so. Uncompressed, the partly filled chunk is written too (rewritten in place
// later); compressed, only whole chunks, which hold about half a second of rows. A source
// compresses its chunks on its own thread (byte shuffle and deflate, as the dataset's filters
// declare them) and hands them to the file whole, so that sources compress side by side.
// The file is created exclusively under a working name in the target's folder and renamed to its
// name (replacing an existing file only with --force) before any samples are written.
// libhdf5 does not recover from a write that fails (it may keep a chunk's old contents and
// report success later), so every flush first makes sure the file system and the file size
// limit leave room for it; when they do not, the recording fails as on a full disk, before any
// write is refused. Closing then writes the rows that fit into the space the recording gives
// back, and the file holds exactly the rows written and closes as a valid file.
#pragma once

#include <hdf5.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sample_writer.h"

namespace orvex::tool {

// Every call into libhdf5 holds this lock: Debian's libhdf5 is built without thread safety, and a
// recording of several sources writes from one thread per source.
std::recursive_mutex& Hdf5Lock();

// An HDF5 identifier, closed with its own close function.
class Hdf5Handle {
 public:
  Hdf5Handle() = default;
  Hdf5Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Hdf5Handle() { Reset(); }
  Hdf5Handle(Hdf5Handle&& other) noexcept;
  Hdf5Handle& operator=(Hdf5Handle&& other) noexcept;
  Hdf5Handle(const Hdf5Handle&) = delete;
  Hdf5Handle& operator=(const Hdf5Handle&) = delete;

  hid_t Id() const { return id_; }
  bool Valid() const { return id_ >= 0; }
  // Closes now; false when closing failed.
  bool Reset();

 private:
  hid_t id_ = H5I_INVALID_HID;
  herr_t (*close_)(hid_t) = nullptr;
};

class Hdf5File;

class Hdf5Writer : public SampleWriter {
 public:
  // A recording of one source: the file at `path`, the source in its root group.
  Hdf5Writer(const std::string& path, const RecordingInfo& info, bool replace);
  ~Hdf5Writer() override;

  std::uint64_t SetsWritten() const override { return writtenRows_; }
  std::uint64_t BytesWritten() const override;

  // Rows of one chunk of /samples, and whether the chunks are compressed, for a recording.
  static hsize_t ChunkRows(const RecordingInfo& info);
  // The most a flush adds to the file, for `channels` at `rate`: what closing needs when the disk
  // is full.
  static std::uint64_t FlushBytes(double rate, std::size_t channels);
  static bool Compressed(const RecordingInfo& info);
  // The data rate per source up to which recordings made from now on compress (8 MB/s unless
  // changed; a benchmark measures others).
  static void CompressUpTo(double bytesPerSecond);

 private:
  friend std::vector<std::unique_ptr<SampleWriter>> MakeHdf5Writers(const std::string&, const std::vector<RecordingInfo>&,
                                                                    bool);
  // A source of a recording of several in `file`, in the group `node` (/sources/<key>).
  Hdf5Writer(std::shared_ptr<Hdf5File> file, Hdf5Handle node, const RecordingInfo& info, std::size_t index);

  // An extendible int64 table of the node: its rows wait in memory until the rows they name are
  // written.
  struct Table {
    Hdf5Handle dataset;
    hsize_t columns = 0;
    std::vector<std::int64_t> pending;
    std::uint64_t written = 0;
  };

  void Begin() override;
  void WriteSets(const float* data, std::size_t stride, std::size_t sets) override;
  void NoteGap(const Gap& gap) override;
  void NoteTimeRow(const TimeRow& row) override;
  void NoteSegmentRow(const Segment& segment) override;
  void NoteClockRow(const ClockRow& clock) override;
  void FlushSamples() override;
  void CloseSamples(const RecordingEnd& end) override;

  void CreateDatasets();
  Table CreateTable(const char* name, const char* columns, hsize_t width, hsize_t chunkRows);
  // Labels /samples' axes "time" and "channel" and makes channel_names the second one's scale.
  void LabelAxes();
  // The source's facts as attributes of its node.
  void WriteAttributes();
  // /samples' own sample_rate and start times; the group /meta (one source: at the root).
  void WriteTimeAxis();
  // A recording of several: start_time, start_time_ns and starting_time rewritten in place.
  void RewriteStart();
  // Rewrites clipped_samples and first_clipped_set in place when they changed.
  void RewriteClipping();
  std::vector<std::int64_t> ClippedCounts() const;
  // Rewrites `complete`, `end` and the clock steps with how the recording ended.
  void WriteEnd(const RecordingEnd& end);
  // Writes the rows and tables that wait (compressed: the whole chunks among them), extends the
  // datasets and flushes them. Without room for them, throws (as a full disk would); when
  // `closing`, writes every row that fits instead and drops the rest.
  void FlushPending(bool closing);
  // Shuffles and deflates the whole chunks among the rows that wait, as the dataset's filters
  // would; on the source's own thread, without the lock.
  std::vector<std::vector<unsigned char>> CompressChunks(hsize_t chunks) const;
  // Extends `dataset` by `rows` rows of `columns` and writes them.
  void Extend(const Hdf5Handle& dataset, hsize_t done, hsize_t rows, hsize_t columns, hid_t type,
              const void* values) const;
  // Writes a table's rows that name rows below `end`.
  void FlushTable(Table& table, std::int64_t end, bool cutGaps);
  // The bytes the file may still grow by, and the error a write beyond would meet.
  struct Room {
    std::uint64_t bytes;
    int error;
  };
  Room RoomLeft() const;
  [[noreturn]] void Fail(const std::string& what) const;
  hid_t FileId() const;

  std::shared_ptr<Hdf5File> file_;
  bool several_;             // a source of a recording of several
  std::size_t index_ = 0;    // its place among them
  Hdf5Handle node_;          // the source's group (the root for one source)
  std::size_t channels_;
  hsize_t chunkRows_;
  bool compressed_;
  Hdf5Handle samples_;
  Table gaps_;
  Table times_;
  Table segments_;
  Table clock_;
  bool begun_ = false;       // attributes written, SWMR on (one source) or the start rewritten
  std::vector<float> pendingRows_;           // interleaved, after the rows written
  std::uint64_t writtenRows_ = 0;
  std::uint64_t clippingTold_ = 0;  // ClippingChanges() when the attributes last told them
};

// The writers of a recording of several sources into one HDF5 file at `path`, one per entry of
// `infos`, in that order: every source's node, its datasets and attributes are made here, and
// SWMR starts before this returns. Each writer is then used by one thread; the file closes when
// the last of them is finished.
std::vector<std::unique_ptr<SampleWriter>> MakeHdf5Writers(const std::string& path,
                                                           const std::vector<RecordingInfo>& infos, bool replace);

// The name of a source's group (/sources/<key>) and the part of file names that tells a
// source's files apart: its id with each '/' written '-'.
std::string SourceKey(const std::string& sourceId);

}  // namespace orvex::tool
