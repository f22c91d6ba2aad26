#include "hdf5_writer.h"

#include <hdf5_hl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "device_session.h"
#include "file_creation.h"
#include "side_file.h"

namespace orvex::tool {

namespace {

// A chunk holds about half a second of samples (a little more than a flush interval), within
// these bounds.
constexpr double kChunkSeconds = 0.5;
constexpr double kMinChunkBytes = 64 << 10;
constexpr double kMaxChunkBytes = 1 << 20;
// Up to this data rate chunks are compressed (byte shuffle and deflate at level 1). That takes
// about 70 MB/s on one core of a current PC and halves the device's signals, so it costs at most
// about a tenth of a core; above it, compression could make the recording fall behind.
constexpr double kCompressUpToBytesPerSecond = 8e6;
// A compressed chunk is written only when it is whole (each rewrite would take new room in the
// file), so compression is for rates at which a chunk fills within a flush interval.
constexpr double kCompressFromBytesPerSecond = kMinChunkBytes / kChunkSeconds;
constexpr hsize_t kGapChunkRows = 256;
// A row of /gaps: first set, length, estimated (0 or 1), cause (GapCause's value).
constexpr hsize_t kGapColumns = 4;
// What a flush may add to the file besides the rows: the index, object headers and the free
// space a rewritten compressed chunk leaves behind.
constexpr std::uint64_t kFlushOverhead = 256 << 10;

// The most specific text of HDF5's error stack (for a failed system call the system's own text,
// "No space left on device"), and an empty stack afterwards.
std::string ErrorText() {
  std::string text;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD,
           [](unsigned, const H5E_error2_t* error, void* found) -> herr_t {
             auto& text = *static_cast<std::string*>(found);
             if (text.empty() && error->desc) text = error->desc;
             return 0;
           },
           &text);
  H5Eclear2(H5E_DEFAULT);
  const std::string systemText = "error message = '";
  if (std::size_t at = text.find(systemText); at != std::string::npos) {
    at += systemText.size();
    return text.substr(at, text.find('\'', at) - at);
  }
  return text.empty() ? "HDF5 reported an error" : text;
}

// A variable-length UTF-8 string (h5py reads it as str).
Hdf5Handle TextType() {
  Hdf5Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(type.Id(), H5T_VARIABLE);
  H5Tset_cset(type.Id(), H5T_CSET_UTF8);
  return type;
}

class Attributes {
 public:
  explicit Attributes(hid_t owner) : owner_(owner) {}

  void Scalar(const char* name, hid_t type, const void* value) { Write(name, type, type, 0, nullptr, value); }
  void Double(const char* name, double value) { Scalar(name, H5T_NATIVE_DOUBLE, &value); }
  void Int64(const char* name, std::int64_t value) { Write(name, H5T_STD_I64LE, H5T_NATIVE_INT64, 0, nullptr, &value); }
  void Int32(const char* name, std::int32_t value) { Write(name, H5T_STD_I32LE, H5T_NATIVE_INT32, 0, nullptr, &value); }
  void Int8(const char* name, std::int8_t value) { Write(name, H5T_STD_I8LE, H5T_NATIVE_INT8, 0, nullptr, &value); }
  void Text(const char* name, const std::string& value) {
    const Hdf5Handle type = TextType();
    const char* text = value.c_str();
    Write(name, type.Id(), type.Id(), 0, nullptr, &text);
  }
  void Array(const char* name, hid_t fileType, hid_t memoryType, std::vector<hsize_t> dims, const void* values) {
    Write(name, fileType, memoryType, static_cast<int>(dims.size()), dims.data(), values);
  }
  // One variable-length UTF-8 string per entry.
  void Texts(const char* name, const std::vector<std::string>& values) {
    const Hdf5Handle type = TextType();
    std::vector<const char*> texts;
    for (const std::string& value : values) texts.push_back(value.c_str());
    const hsize_t count = texts.size();
    Write(name, type.Id(), type.Id(), 1, &count, texts.data());
  }
  bool Failed() const { return failed_; }

 private:
  void Write(const char* name, hid_t fileType, hid_t memoryType, int rank, const hsize_t* dims, const void* value) {
    Hdf5Handle space(rank == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(rank, dims, nullptr), H5Sclose);
    Hdf5Handle attribute(H5Acreate2(owner_, name, fileType, space.Id(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    if (!attribute.Valid() || H5Awrite(attribute.Id(), memoryType, value) < 0) failed_ = true;
  }

  hid_t owner_;
  bool failed_ = false;
};

}  // namespace

Hdf5Handle::Hdf5Handle(Hdf5Handle&& other) noexcept
    : id_(std::exchange(other.id_, H5I_INVALID_HID)), close_(other.close_) {}

Hdf5Handle& Hdf5Handle::operator=(Hdf5Handle&& other) noexcept {
  if (this != &other) {
    Reset();
    id_ = std::exchange(other.id_, H5I_INVALID_HID);
    close_ = other.close_;
  }
  return *this;
}

bool Hdf5Handle::Reset() {
  if (id_ < 0) return true;
  const bool closed = close_(id_) >= 0;
  id_ = H5I_INVALID_HID;
  return closed;
}

hsize_t Hdf5Writer::ChunkRows(const RecordingInfo& info) {
  const double rowBytes = 4.0 * static_cast<double>(info.channels.size());
  const double bytes = std::clamp(info.achievedRate * rowBytes * kChunkSeconds, kMinChunkBytes, kMaxChunkBytes);
  return static_cast<hsize_t>(std::max(1.0, std::floor(bytes / rowBytes)));
}

std::uint64_t Hdf5Writer::FlushBytes(double rate, std::size_t channels) {
  RecordingInfo info;
  info.channels.resize(channels);
  info.achievedRate = rate;
  // The rows of a flush interval, of one more block and of a chunk that waits to be whole, the
  // chunk rewritten and the file's records.
  const double rows = rate * (2 * kChunkSeconds + 0.1);
  return static_cast<std::uint64_t>(rows * 4.0 * static_cast<double>(channels)) +
         ChunkRows(info) * channels * sizeof(float) + kFlushOverhead;
}

bool Hdf5Writer::Compressed(const RecordingInfo& info) {
  const double bytesPerSecond = info.achievedRate * 4.0 * static_cast<double>(info.channels.size());
  return bytesPerSecond >= kCompressFromBytesPerSecond && bytesPerSecond <= kCompressUpToBytesPerSecond &&
         H5Zfilter_avail(H5Z_FILTER_DEFLATE) > 0 &&
         H5Zfilter_avail(H5Z_FILTER_SHUFFLE) > 0;
}

Hdf5Writer::Hdf5Writer(const std::string& path, const RecordingInfo& info, bool replace)
    : SampleWriter(path, info, ""),
      channels_(info.channels.size()),
      chunkRows_(ChunkRows(info)),
      compressed_(Compressed(info)) {
  // libhdf5's own clean-up at exit crashes on a file that failed to close; every file is closed
  // here, so it is not needed. (Refused once the library runs, which is harmless.)
  H5dont_atexit();
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // failures are reported here, in one line
  const std::string working = CreateFile();
  try {
    CreateDatasets();
    MoveIntoPlace(working, path, replace);
  } catch (...) {
    samples_.Reset();
    gaps_.Reset();
    file_.Reset();
    ::unlink(working.c_str());
    throw;
  }
}

std::string Hdf5Writer::CreateFile() {
  Hdf5Handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  H5Pset_libver_bounds(access.Id(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);  // SWMR needs it
  // libhdf5 opens by path: exclusively (O_EXCL, which follows no link) under a fresh name.
  constexpr int kAttempts = 10;
  for (int attempt = 0;; ++attempt) {
    std::string working = WorkingName(Path());
    file_ = Hdf5Handle(H5Fcreate(working.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, access.Id()), H5Fclose);
    if (file_.Valid()) return working;
    struct stat existing {};
    if (attempt + 1 == kAttempts || ::lstat(working.c_str(), &existing) != 0) Fail("cannot create");
  }
}

void Hdf5Writer::CreateDatasets() {
  const hsize_t channels = channels_;
  const hsize_t chunkRows = chunkRows_;
  hsize_t dims[2] = {0, channels};
  hsize_t maxDims[2] = {H5S_UNLIMITED, channels};
  hsize_t chunk[2] = {chunkRows, channels};
  Hdf5Handle space(H5Screate_simple(2, dims, maxDims), H5Sclose);
  Hdf5Handle create(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  H5Pset_chunk(create.Id(), 2, chunk);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  H5Pset_fill_value(create.Id(), H5T_NATIVE_FLOAT, &nan);
  if (compressed_) {
    H5Pset_shuffle(create.Id());
    H5Pset_deflate(create.Id(), 1);
  }
  // Room for the chunk being filled and those a flush completes.
  Hdf5Handle cache(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
  H5Pset_chunk_cache(cache.Id(), 521, static_cast<std::size_t>(4 * chunkRows * channels * sizeof(float)), 1.0);
  samples_ = Hdf5Handle(H5Dcreate2(file_.Id(), "samples", H5T_IEEE_F32LE, space.Id(), H5P_DEFAULT, create.Id(),
                                   cache.Id()),
                        H5Dclose);
  if (!samples_.Valid()) Fail("cannot write to");
  Attributes units(samples_.Id());
  units.Text("units", "V");
  LabelAxes();

  hsize_t gapDims[2] = {0, kGapColumns};
  hsize_t gapMaxDims[2] = {H5S_UNLIMITED, kGapColumns};
  hsize_t gapChunk[2] = {kGapChunkRows, kGapColumns};
  Hdf5Handle gapSpace(H5Screate_simple(2, gapDims, gapMaxDims), H5Sclose);
  Hdf5Handle gapCreate(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  H5Pset_chunk(gapCreate.Id(), 2, gapChunk);
  gaps_ = Hdf5Handle(H5Dcreate2(file_.Id(), "gaps", H5T_STD_I64LE, gapSpace.Id(), H5P_DEFAULT, gapCreate.Id(),
                                H5P_DEFAULT),
                     H5Dclose);
  if (!gaps_.Valid() || units.Failed()) Fail("cannot write to");
  Attributes gapNames(gaps_.Id());
  gapNames.Text("columns", "first_set,length,estimated,cause");
  gapNames.Text("causes", GapCauseNames());
  if (gapNames.Failed()) Fail("cannot write to");
}

void Hdf5Writer::LabelAxes() {
  // The axes named (h5py: samples.dims[0].label), and the channel names as the scale of the
  // second (samples.dims[1][0]), a dataset of its own.
  const std::vector<std::string> names = [&] {
    std::vector<std::string> texts;
    for (std::size_t column = 0; column < channels_; ++column) texts.push_back(NameOf(info_, column));
    return texts;
  }();
  std::vector<const char*> texts;
  for (const std::string& name : names) texts.push_back(name.c_str());
  const hsize_t count = texts.size();
  Hdf5Handle space(H5Screate_simple(1, &count, nullptr), H5Sclose);
  const Hdf5Handle type = TextType();
  Hdf5Handle scale(H5Dcreate2(file_.Id(), "channel_names", type.Id(), space.Id(), H5P_DEFAULT, H5P_DEFAULT,
                              H5P_DEFAULT),
                   H5Dclose);
  if (!scale.Valid() || H5Dwrite(scale.Id(), type.Id(), H5S_ALL, H5S_ALL, H5P_DEFAULT, texts.data()) < 0 ||
      H5DSset_scale(scale.Id(), "channel") < 0 || H5DSattach_scale(samples_.Id(), scale.Id(), 1) < 0 ||
      H5DSset_label(samples_.Id(), 0, "time") < 0 || H5DSset_label(samples_.Id(), 1, "channel") < 0) {
    Fail("cannot write to");
  }
}

Hdf5Writer::~Hdf5Writer() = default;

std::uint64_t Hdf5Writer::BytesWritten() const {
  hsize_t size = 0;
  if (file_.Valid() && H5Fget_filesize(file_.Id(), &size) >= 0) return size;
  return 0;
}

void Hdf5Writer::WriteAttributes() {
  Attributes root(file_.Id());
  root.Int32("format_version", kFormatVersion);
  root.Double("sample_rate", info_.achievedRate);
  root.Double("requested_rate", info_.requestedRate);
  const std::vector<std::int32_t> channels(info_.channels.begin(), info_.channels.end());
  root.Array("channels", H5T_STD_I32LE, H5T_NATIVE_INT32, {channels.size()}, channels.data());
  if (const std::optional<double> common = CommonRange(info_)) root.Double("range_volts", *common);
  std::vector<double> ranges;
  std::vector<std::string> names, units;
  std::vector<double> scales;  // factor and offset per channel
  for (std::size_t column = 0; column < channels_; ++column) {
    ranges.push_back(RangeOf(info_, column));
    names.push_back(NameOf(info_, column));
    units.push_back(UnitOf(info_, column));
    scales.push_back(ScaleOf(info_, column).factor);
    scales.push_back(ScaleOf(info_, column).offset);
  }
  root.Array("ranges_volts", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {channels_}, ranges.data());
  root.Texts("channel_names", names);
  root.Texts("channel_units", units);
  root.Array("channel_scales", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {channels_, 2}, scales.data());
  root.Text("coupling", info_.coupling);
  root.Text("reference_clock", info_.referenceClock);
  std::vector<double> calibration;  // gain and offset per channel
  for (std::size_t column = 0; column < channels_; ++column) {
    const auto [gain, offset] = CorrectionOf(info_, column);
    calibration.push_back(gain);
    calibration.push_back(offset);
  }
  root.Array("calibration", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {channels_, 2}, calibration.data());
  if (info_.calibration) root.Int32("calibration_result", *info_.calibration);
  if (info_.startTime) {
    root.Text("start_time", IsoTime(*info_.startTime));
    root.Int64("start_time_ns", EpochNanoseconds(*info_.startTime));
  }
  root.Text("device", info_.device);
  root.Text("library_version", info_.libraryVersion);
  if (info_.comment) root.Text("comment", *info_.comment);
  if (const std::optional<RemoteFacts>& remote = info_.remote) {
    root.Text("source", remote->source);
    root.Text("endpoint", remote->endpoint);
    root.Text("stream_id", remote->streamId);
    root.Int8("clock_synchronised", remote->clockSynchronised ? 1 : 0);
    root.Int64("clock_estimated_error_ns", remote->clockEstimatedErrorNs);
    root.Int64("clock_maximum_error_ns", remote->clockMaximumErrorNs);
  }
  // The steps of the system clock the stamps took on; rewritten in place when the recording ends.
  root.Int64("clock_steps", 0);
  root.Int64("last_clock_step_row", -1);
  root.Int64("last_clock_step_size_ns", 0);
  // What a recording cut off before its end keeps; rewritten in place when it ends.
  root.Int8("complete", 0);
  root.Text("end", "");
  // Created now, rewritten in place as clipping is found (SWMR allows no new attributes later).
  if (CountsClipping()) {
    root.Array("clipped_samples", H5T_STD_I64LE, H5T_NATIVE_INT64, {channels_}, ClippedCounts().data());
    root.Array("first_clipped_set", H5T_STD_I64LE, H5T_NATIVE_INT64, {channels_}, FirstClipped().data());
    clippingTold_ = ClippingChanges();
  }
  if (root.Failed()) Fail("cannot write to");
  WriteTimeAxis();
  WriteMeta();
}

std::vector<std::int64_t> Hdf5Writer::ClippedCounts() const {
  return std::vector<std::int64_t>(Clipped().begin(), Clipped().end());
}

void Hdf5Writer::WriteTimeAxis() {
  // What any HDF5 reader looking at /samples needs for its first axis: row n was sampled at
  // start_time + n / sample_rate.
  Attributes samples(samples_.Id());
  samples.Double("sample_rate", info_.achievedRate);
  if (info_.startTime) {
    samples.Text("start_time", IsoTime(*info_.startTime));
    samples.Int64("start_time_ns", EpochNanoseconds(*info_.startTime));
  }
  if (samples.Failed()) Fail("cannot write to");
}

void Hdf5Writer::WriteMeta() {
  Hdf5Handle group(H5Gcreate2(file_.Id(), "meta", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
  if (!group.Valid()) Fail("cannot write to");
  Attributes meta(group.Id());
  for (const auto& [key, value] : info_.meta) meta.Text(key.c_str(), value);
  if (meta.Failed()) Fail("cannot write to");
}

void Hdf5Writer::RewriteClipping() {
  if (!CountsClipping() || clippingTold_ == ClippingChanges()) return;
  const std::vector<std::int64_t> counts = ClippedCounts();
  for (const auto& [name, values] : {std::pair{"clipped_samples", counts.data()},
                                      std::pair{"first_clipped_set", FirstClipped().data()}}) {
    Hdf5Handle attribute(H5Aopen(file_.Id(), name, H5P_DEFAULT), H5Aclose);
    if (!attribute.Valid() || H5Awrite(attribute.Id(), H5T_NATIVE_INT64, values) < 0) Fail("cannot write to");
  }
  // The attributes live in the file's metadata, which only a flush of the file writes out.
  if (H5Fflush(file_.Id(), H5F_SCOPE_LOCAL) < 0) Fail("cannot write to");
  clippingTold_ = ClippingChanges();
}

void Hdf5Writer::WriteEnd(const RecordingEnd& end) {
  // The attributes exist and keep their size, so SWMR allows the change.
  const auto rewrite = [&](const char* name, hid_t type, const void* value) {
    Hdf5Handle attribute(H5Aopen(file_.Id(), name, H5P_DEFAULT), H5Aclose);
    if (!attribute.Valid() || H5Awrite(attribute.Id(), type, value) < 0) Fail("cannot complete");
  };
  const std::int8_t complete = end.complete ? 1 : 0;
  rewrite("complete", H5T_NATIVE_INT8, &complete);
  const char* endText = end.text.c_str();
  rewrite("end", TextType().Id(), &endText);
  const ClockSteps& steps = ClockStepsSoFar();
  const std::int64_t count = static_cast<std::int64_t>(steps.count);
  const std::int64_t row = steps.lastRow ? static_cast<std::int64_t>(*steps.lastRow) : -1;
  rewrite("clock_steps", H5T_NATIVE_INT64, &count);
  rewrite("last_clock_step_row", H5T_NATIVE_INT64, &row);
  rewrite("last_clock_step_size_ns", H5T_NATIVE_INT64, &steps.lastSizeNs);
}

void Hdf5Writer::Begin() {
  WriteAttributes();
  // From here on only datasets grow, as SWMR allows; readers may open the file.
  if (H5Fstart_swmr_write(file_.Id()) < 0) Fail("cannot write to");
  swmr_ = true;
}

void Hdf5Writer::WriteSets(const float* data, std::size_t stride, std::size_t sets) {
  const std::size_t start = pendingRows_.size();
  pendingRows_.resize(start + sets * channels_);
  Interleave(data, stride, sets, channels_, pendingRows_.data() + start);
}

void Hdf5Writer::FlushSamples() {
  if (!swmr_) return;
  FlushPending(false);
  RewriteClipping();
}

void Hdf5Writer::NoteGap(const Gap& gap) {
  pendingGaps_.insert(pendingGaps_.end(), {static_cast<std::int64_t>(gap.firstSet),
                                           static_cast<std::int64_t>(gap.length), gap.estimated ? 1 : 0,
                                           static_cast<std::int64_t>(gap.cause)});
}

Hdf5Writer::Room Hdf5Writer::RoomLeft() const {
  Room room{std::numeric_limits<std::uint64_t>::max(), 0};
  struct statvfs disk {};
  if (::statvfs(Path().c_str(), &disk) == 0) room = {static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize, ENOSPC};
  rlimit limit{};
  hsize_t size = 0;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      H5Fget_filesize(file_.Id(), &size) >= 0) {
    const std::uint64_t below = limit.rlim_cur > size ? limit.rlim_cur - size : 0;
    if (below < room.bytes) room = {below, EFBIG};
  }
  return room;
}

void Hdf5Writer::Extend(const Hdf5Handle& dataset, hsize_t done, hsize_t rows, hsize_t columns, hid_t type,
                        const void* values) const {
  if (rows == 0) return;
  hsize_t size[2] = {done + rows, columns};
  if (H5Dset_extent(dataset.Id(), size) < 0) Fail("cannot write to");
  Hdf5Handle fileSpace(H5Dget_space(dataset.Id()), H5Sclose);
  hsize_t start[2] = {done, 0};
  hsize_t extent[2] = {rows, columns};
  H5Sselect_hyperslab(fileSpace.Id(), H5S_SELECT_SET, start, nullptr, extent, nullptr);
  Hdf5Handle memorySpace(H5Screate_simple(2, extent, nullptr), H5Sclose);
  if (H5Dwrite(dataset.Id(), type, memorySpace.Id(), fileSpace.Id(), H5P_DEFAULT, values) < 0) Fail("cannot write to");
}

void Hdf5Writer::FlushPending(bool closing) {
  hsize_t rows = pendingRows_.size() / channels_;
  if (compressed_ && !closing) rows -= (writtenRows_ + rows) % chunkRows_;  // whole chunks
  const std::uint64_t rowBytes = channels_ * sizeof(float);
  const std::uint64_t overhead = chunkRows_ * rowBytes + kFlushOverhead;  // as FlushBytes counts
  if (const Room room = RoomLeft(); room.bytes < rows * rowBytes + overhead) {
    if (!closing) throw std::system_error(room.error, std::generic_category(), "cannot write to " + Path());
    rows = room.bytes > overhead ? std::min<hsize_t>(rows, (room.bytes - overhead) / rowBytes) : 0;
  }
  // The gaps that begin within the rows written; when closing, none reaches past them.
  const auto end = static_cast<std::int64_t>(writtenRows_ + rows);
  hsize_t gaps = 0;
  for (; gaps * kGapColumns < pendingGaps_.size() && pendingGaps_[gaps * kGapColumns] < end; ++gaps) {
    std::int64_t* gap = &pendingGaps_[gaps * kGapColumns];
    if (closing) gap[1] = std::min(gap[1], end - gap[0]);
  }
  Extend(samples_, writtenRows_, rows, channels_, H5T_NATIVE_FLOAT, pendingRows_.data());
  Extend(gaps_, writtenGaps_, gaps, kGapColumns, H5T_NATIVE_INT64, pendingGaps_.data());
  if (H5Dflush(samples_.Id()) < 0 || H5Dflush(gaps_.Id()) < 0) Fail("cannot write to");
  writtenRows_ += rows;
  writtenGaps_ += gaps;
  pendingRows_.erase(pendingRows_.begin(), pendingRows_.begin() + static_cast<std::ptrdiff_t>(rows * channels_));
  pendingGaps_.erase(pendingGaps_.begin(), pendingGaps_.begin() + static_cast<std::ptrdiff_t>(gaps * kGapColumns));
  if (closing) pendingRows_.clear();  // rows that did not fit
}

void Hdf5Writer::CloseSamples(const RecordingEnd& end) {
  std::exception_ptr failure;
  RecordingEnd described = end;
  try {
    if (!swmr_) WriteAttributes();  // the recording ended before its first set
    FlushPending(true);
    RewriteClipping();
  } catch (const std::exception& error) {
    failure = std::current_exception();
    described = {false, error.what()};
  }
  try {
    WriteEnd(described);
  } catch (const std::exception&) {
    if (!failure) failure = std::current_exception();
  }
  samples_.Reset();
  gaps_.Reset();
  const bool closed = file_.Reset();
  if (failure) std::rethrow_exception(failure);
  if (!closed) Fail("cannot complete");
}

void Hdf5Writer::Fail(const std::string& what) const { throw ToolError(what + " " + Path() + ": " + ErrorText()); }

}  // namespace orvex::tool
