// HDF5 through libhdf5's C API, in SWMR mode, so that another process reads the file while it
// grows (h5py: File(path, "r", libver="latest", swmr=True), then refresh() the datasets):
//   /samples  float32 (sets, channels), chunked and extendible; lost sets are NaN; attribute
//             units = "V"
//   /gaps     int64 (gaps, 4): first set, length, estimated (0 exact, 1 estimated), cause (0 host,
//             1 device, 2 network); attributes columns and causes name them
//             and sample_rate, start_time, start_time_ns (row n was sampled at start_time +
//             n / sample_rate); axes labelled "time" and "channel", the second with the scale
//             /channel_names
//   /channel_names  the channel names, in column order
//   /meta     a group with one string attribute per --meta key
//   attributes of the root group: format_version, sample_rate, requested_rate, channels,
//             range_volts (when all channels share one), ranges_volts, channel_names,
//             channel_units, channel_scales, coupling, reference_clock,
//             calibration (gain and offset per channel), calibration_result, start_time,
//             start_time_ns, device, library_version, comment, and complete (int8) and end
//             (text), which say 0 and "" until the recording ends and how it ended then; with
//             clipping counted, clipped_samples and first_clipped_set (-1: none), rewritten in
//             place at each flush that follows clipping
// Rows wait in memory and are written (the dataset extended) and flushed at every flush of the
// recording (kFlushInterval, at least twice a second), so a recording cut short keeps all but the
// last half second or so. Uncompressed, the partly filled chunk is written too (rewritten in place
// later); compressed, only whole chunks, which hold about half a second of rows.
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
#include <string>
#include <vector>

#include "sample_writer.h"

namespace orvex::tool {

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

class Hdf5Writer : public SampleWriter {
 public:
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

 private:
  void Begin() override;
  void WriteSets(const float* data, std::size_t stride, std::size_t sets) override;
  void NoteGap(const Gap& gap) override;
  void FlushSamples() override;
  void CloseSamples(const RecordingEnd& end) override;

  // Creates the file under a working name, which it returns.
  std::string CreateFile();
  void CreateDatasets();
  // Labels /samples' axes "time" and "channel" and makes /channel_names the second one's scale.
  void LabelAxes();
  void WriteAttributes();
  // /samples' own sample_rate and start_time; the group /meta.
  void WriteTimeAxis();
  void WriteMeta();
  // Rewrites clipped_samples and first_clipped_set in place when they changed.
  void RewriteClipping();
  std::vector<std::int64_t> ClippedCounts() const;
  // Rewrites `complete` and `end` with how the recording ended.
  void WriteEnd(const RecordingEnd& end);
  // Writes the rows and gaps that wait (compressed: the whole chunks among them), extends the
  // datasets and flushes them. Without room for them, throws (as a full disk would); when
  // `closing`, writes every row that fits instead and drops the rest.
  void FlushPending(bool closing);
  // Extends `dataset` by `rows` rows of `columns` and writes them.
  void Extend(const Hdf5Handle& dataset, hsize_t done, hsize_t rows, hsize_t columns, hid_t type,
              const void* values) const;
  // The bytes the file may still grow by, and the error a write beyond would meet.
  struct Room {
    std::uint64_t bytes;
    int error;
  };
  Room RoomLeft() const;
  [[noreturn]] void Fail(const std::string& what) const;

  std::size_t channels_;
  hsize_t chunkRows_;
  bool compressed_;
  Hdf5Handle file_;
  Hdf5Handle samples_;
  Hdf5Handle gaps_;
  bool swmr_ = false;
  std::vector<float> pendingRows_;           // interleaved, after the rows written
  std::vector<std::int64_t> pendingGaps_;    // a row of /gaps per gap
  std::uint64_t writtenRows_ = 0;
  std::uint64_t writtenGaps_ = 0;
  std::uint64_t clippingTold_ = 0;  // ClippingChanges() when the attributes last told them
};

}  // namespace orvex::tool
