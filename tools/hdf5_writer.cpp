#include "hdf5_writer.h"

#include <hdf5_hl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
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
// Up to this data rate per source chunks are compressed (byte shuffle and deflate at level 1).
// That runs at 100 MB/s or more on one core and halves the device's signals; each source
// compresses on its own thread, so a source at this rate takes less than a tenth of a core for
// it, while at the USB 2.0 limit (53 MB/s a device) it would take most of one and could make the
// recording fall behind on a busy machine.
constexpr double kCompressUpToBytesPerSecond = 8e6;
std::atomic<double> compressUpTo{kCompressUpToBytesPerSecond};
// A compressed chunk is written only when it is whole (each rewrite would take new room in the
// file), so compression is for rates at which a chunk fills within a flush interval.
constexpr double kCompressFromBytesPerSecond = kMinChunkBytes / kChunkSeconds;
constexpr int kDeflateLevel = 1;
constexpr hsize_t kTableChunkRows = 256;
// The tables of a node: their columns, as their attribute `columns` names them.
constexpr const char* kGapColumns = "first_set,length,estimated,cause";
constexpr const char* kTimeColumns = "set,time_ns";
constexpr const char* kSegmentColumns = "first_set,stream_set,stream_id,time_ns";
constexpr const char* kClockColumns =
    "first_set,synchronised,estimated_error_ns,maximum_error_ns,clock_steps,last_step_ns";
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

// Rewrites an attribute that exists, keeping its type and size (as SWMR allows); false on failure.
bool Rewrite(hid_t owner, const char* name, hid_t memoryType, const void* value) {
  Hdf5Handle attribute(H5Aopen(owner, name, H5P_DEFAULT), H5Aclose);
  return attribute.Valid() && H5Awrite(attribute.Id(), memoryType, value) >= 0;
}

bool RewriteText(hid_t owner, const char* name, const std::string& value) {
  const char* text = value.c_str();
  return Rewrite(owner, name, TextType().Id(), &text);
}

// The facts of a part of a recording split by time.
void WritePart(Attributes& attributes, const std::optional<PartFacts>& part) {
  if (!part) return;
  attributes.Int32("part", part->index);
  attributes.Int64("part_first_row", static_cast<std::int64_t>(part->firstRow));
  attributes.Double("part_seconds", part->seconds);
}

std::int64_t StartNs(const RecordingInfo& info) { return info.startTime ? EpochNanoseconds(*info.startTime) : 0; }

// Seconds from the recording's reference time to the source's set 0 (NWB's starting_time).
double StartingTime(const RecordingInfo& info) {
  return info.startTime ? static_cast<double>(StartNs(info) - info.referenceTimeNs) / 1e9 : 0.0;
}

}  // namespace

std::recursive_mutex& Hdf5Lock() {
  static std::recursive_mutex lock;
  return lock;
}

std::string SourceKey(const std::string& sourceId) {
  std::string key = sourceId;
  std::ranges::replace(key, '/', '-');
  return key;
}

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
  const std::lock_guard lock(Hdf5Lock());
  const bool closed = close_(id_) >= 0;
  id_ = H5I_INVALID_HID;
  return closed;
}

// The file of a recording: created exclusively under a working name and renamed into place; for
// a recording of several sources also what its root says of all of them. Closed when the last
// writer that holds it lets it go.
class Hdf5File {
 public:
  explicit Hdf5File(std::string path) : path_(std::move(path)) {
    // libhdf5's own clean-up at exit crashes on a file that failed to close; every file is
    // closed here, so it is not needed. (Refused once the library runs, which is harmless.)
    H5dont_atexit();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // failures are reported here, in one line
    Hdf5Handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    H5Pset_libver_bounds(access.Id(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);  // SWMR needs it
    // libhdf5 opens by path: exclusively (O_EXCL, which follows no link) under a fresh name.
    constexpr int kAttempts = 10;
    for (int attempt = 0;; ++attempt) {
      working_ = WorkingName(path_);
      file_ = Hdf5Handle(H5Fcreate(working_.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, access.Id()), H5Fclose);
      if (file_.Valid()) return;
      struct stat existing {};
      if (attempt + 1 == kAttempts || ::lstat(working_.c_str(), &existing) != 0) Fail("cannot create");
    }
  }
  ~Hdf5File() { Close(); }
  Hdf5File(const Hdf5File&) = delete;
  Hdf5File& operator=(const Hdf5File&) = delete;

  hid_t Id() const { return file_.Id(); }
  const std::string& Path() const { return path_; }
  bool Swmr() const { return swmr_; }

  void MoveIntoPlace(bool replace) {
    orvex::tool::MoveIntoPlace(working_, path_, replace);
    working_.clear();
  }
  // Before MoveIntoPlace, when making the file failed: closes and removes it.
  void Abandon() {
    file_.Reset();
    if (!working_.empty()) ::unlink(working_.c_str());
    working_.clear();
  }
  void StartSwmr() {
    // From here on only datasets grow and attributes change in place, as SWMR allows; readers
    // may open the file.
    if (H5Fstart_swmr_write(file_.Id()) < 0) Fail("cannot write to");
    swmr_ = true;
  }
  // A recording of several sources: `sources` of them, whose ends the root sums up.
  void ExpectSources(std::size_t sources) { ends_.resize(sources); }
  // Source `index` ended as `end`: with the last one, the root's complete and end say them all.
  void SourceEnded(std::size_t index, const std::string& id, const RecordingEnd& end) {
    ends_[index] = {id, end};
    if (std::ranges::any_of(ends_, [](const auto& told) { return told.first.empty(); })) return;
    bool complete = true;
    std::string text;
    for (const auto& [source, itsEnd] : ends_) complete = complete && itsEnd.complete;
    const bool same = std::ranges::all_of(ends_, [&](const auto& told) { return told.second.text == ends_[0].second.text; });
    for (const auto& [source, itsEnd] : ends_) {
      if (same) {
        text = itsEnd.text;
        break;
      }
      text += (text.empty() ? "" : "; ") + source + ": " + itsEnd.text;
    }
    const std::int8_t completeValue = complete ? 1 : 0;
    if (!Rewrite(file_.Id(), "complete", H5T_NATIVE_INT8, &completeValue) || !RewriteText(file_.Id(), "end", text)) {
      Fail("cannot complete");
    }
  }
  // Closes the file; false when closing failed.
  bool Close() {
    const std::lock_guard lock(Hdf5Lock());
    const bool closed = file_.Reset();
    if (!working_.empty()) ::unlink(working_.c_str());
    working_.clear();
    return closed;
  }
  [[noreturn]] void Fail(const std::string& what) const { throw ToolError(what + " " + path_ + ": " + ErrorText()); }

 private:
  std::string path_;
  std::string working_;  // the working name, until the file is in place
  Hdf5Handle file_;
  bool swmr_ = false;
  std::vector<std::pair<std::string, RecordingEnd>> ends_;
};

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

void Hdf5Writer::CompressUpTo(double bytesPerSecond) { compressUpTo = bytesPerSecond; }

bool Hdf5Writer::Compressed(const RecordingInfo& info) {
  const double bytesPerSecond = info.achievedRate * 4.0 * static_cast<double>(info.channels.size());
  const std::lock_guard lock(Hdf5Lock());
  return bytesPerSecond >= kCompressFromBytesPerSecond && bytesPerSecond <= compressUpTo.load() &&
         H5Zfilter_avail(H5Z_FILTER_DEFLATE) > 0 &&
         H5Zfilter_avail(H5Z_FILTER_SHUFFLE) > 0;
}

Hdf5Writer::Hdf5Writer(const std::string& path, const RecordingInfo& info, bool replace)
    : SampleWriter(path, info, ""),
      several_(false),
      channels_(info.channels.size()),
      chunkRows_(ChunkRows(info)),
      compressed_(Compressed(info)) {
  const std::lock_guard lock(Hdf5Lock());
  file_ = std::make_shared<Hdf5File>(path);
  try {
    node_ = Hdf5Handle(H5Gopen2(file_->Id(), "/", H5P_DEFAULT), H5Gclose);
    if (!node_.Valid()) Fail("cannot write to");
    CreateDatasets();
    file_->MoveIntoPlace(replace);
  } catch (...) {
    samples_.Reset();
    for (Table* table : {&gaps_, &times_, &segments_, &clock_}) table->dataset.Reset();
    node_.Reset();
    file_->Abandon();
    throw;
  }
}

Hdf5Writer::Hdf5Writer(std::shared_ptr<Hdf5File> file, Hdf5Handle node, const RecordingInfo& info, std::size_t index)
    : SampleWriter(file->Path(), info, ""),
      file_(std::move(file)),
      several_(true),
      index_(index),
      node_(std::move(node)),
      channels_(info.channels.size()),
      chunkRows_(ChunkRows(info)),
      compressed_(Compressed(info)) {
  const std::lock_guard lock(Hdf5Lock());
  CreateDatasets();
  WriteAttributes();
}

hid_t Hdf5Writer::FileId() const { return file_->Id(); }

Hdf5Writer::Table Hdf5Writer::CreateTable(const char* name, const char* columns, hsize_t width, hsize_t chunkRows) {
  Table table;
  table.columns = width;
  hsize_t dims[2] = {0, width};
  hsize_t maxDims[2] = {H5S_UNLIMITED, width};
  hsize_t chunk[2] = {chunkRows, width};
  Hdf5Handle space(H5Screate_simple(2, dims, maxDims), H5Sclose);
  Hdf5Handle create(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  H5Pset_chunk(create.Id(), 2, chunk);
  table.dataset = Hdf5Handle(H5Dcreate2(node_.Id(), name, H5T_STD_I64LE, space.Id(), H5P_DEFAULT, create.Id(),
                                        H5P_DEFAULT),
                             H5Dclose);
  if (!table.dataset.Valid()) Fail("cannot write to");
  Attributes names(table.dataset.Id());
  names.Text("columns", columns);
  if (names.Failed()) Fail("cannot write to");
  return table;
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
    // The order CompressChunks applies them in.
    H5Pset_shuffle(create.Id());
    H5Pset_deflate(create.Id(), kDeflateLevel);
  }
  // Room for the chunk being filled and those a flush completes.
  Hdf5Handle cache(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
  H5Pset_chunk_cache(cache.Id(), 521, static_cast<std::size_t>(4 * chunkRows * channels * sizeof(float)), 1.0);
  samples_ = Hdf5Handle(H5Dcreate2(node_.Id(), "samples", H5T_IEEE_F32LE, space.Id(), H5P_DEFAULT, create.Id(),
                                   cache.Id()),
                        H5Dclose);
  if (!samples_.Valid()) Fail("cannot write to");
  Attributes units(samples_.Id());
  units.Text("units", "V");
  if (units.Failed()) Fail("cannot write to");
  LabelAxes();

  gaps_ = CreateTable("gaps", kGapColumns, 4, kTableChunkRows);
  Attributes gapNames(gaps_.dataset.Id());
  gapNames.Text("causes", GapCauseNames());
  if (gapNames.Failed()) Fail("cannot write to");
  times_ = CreateTable("time", kTimeColumns, 2, kTableChunkRows);
  segments_ = CreateTable("segments", kSegmentColumns, 4, 64);
  clock_ = CreateTable("clock", kClockColumns, 6, 64);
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
  Hdf5Handle scale(H5Dcreate2(node_.Id(), "channel_names", type.Id(), space.Id(), H5P_DEFAULT, H5P_DEFAULT,
                              H5P_DEFAULT),
                   H5Dclose);
  if (!scale.Valid() || H5Dwrite(scale.Id(), type.Id(), H5S_ALL, H5S_ALL, H5P_DEFAULT, texts.data()) < 0 ||
      H5DSset_scale(scale.Id(), "channel") < 0 || H5DSattach_scale(samples_.Id(), scale.Id(), 1) < 0 ||
      H5DSset_label(samples_.Id(), 0, "time") < 0 || H5DSset_label(samples_.Id(), 1, "channel") < 0) {
    Fail("cannot write to");
  }
}

Hdf5Writer::~Hdf5Writer() {
  const std::lock_guard lock(Hdf5Lock());
  samples_.Reset();
  for (Table* table : {&gaps_, &times_, &segments_, &clock_}) table->dataset.Reset();
  node_.Reset();
  file_.reset();
}

std::uint64_t Hdf5Writer::BytesWritten() const {
  const std::lock_guard lock(Hdf5Lock());
  hsize_t size = 0;
  if (file_ && file_->Id() >= 0 && H5Fget_filesize(file_->Id(), &size) >= 0) return size;
  return 0;
}

void Hdf5Writer::WriteAttributes() {
  Attributes node(node_.Id());
  if (!several_) {
    node.Int32("format_version", kFormatVersion);
    node.Text("recording_id", info_.recordingId);
    node.Int64("reference_time_ns", info_.referenceTimeNs);
    WritePart(node, info_.part);
  }
  node.Text("source_id", info_.sourceId);
  node.Double("sample_rate", info_.achievedRate);
  node.Double("requested_rate", info_.requestedRate);
  const std::vector<std::int32_t> channels(info_.channels.begin(), info_.channels.end());
  node.Array("channels", H5T_STD_I32LE, H5T_NATIVE_INT32, {channels.size()}, channels.data());
  if (const std::optional<double> common = CommonRange(info_)) node.Double("range_volts", *common);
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
  node.Array("ranges_volts", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {channels_}, ranges.data());
  node.Texts("channel_names", names);
  node.Texts("channel_units", units);
  node.Array("channel_scales", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {channels_, 2}, scales.data());
  node.Text("coupling", info_.coupling);
  node.Text("reference_clock", info_.referenceClock);
  std::vector<double> calibration;  // gain and offset per channel
  for (std::size_t column = 0; column < channels_; ++column) {
    const auto [gain, offset] = CorrectionOf(info_, column);
    calibration.push_back(gain);
    calibration.push_back(offset);
  }
  node.Array("calibration", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {channels_, 2}, calibration.data());
  if (info_.calibration) node.Int32("calibration_result", *info_.calibration);
  // A source of several: written before its first set, rewritten in place when it arrives.
  if (info_.startTime || several_) {
    node.Text("start_time", info_.startTime ? IsoTime(*info_.startTime) : "");
    node.Int64("start_time_ns", StartNs(info_));
  }
  node.Text("device", info_.device);
  node.Text("library_version", info_.libraryVersion);
  if (info_.comment && !several_) node.Text("comment", *info_.comment);
  if (const std::optional<RemoteFacts>& remote = info_.remote) {
    node.Text("source", remote->source);
    node.Text("endpoint", remote->endpoint);
    node.Text("stream_id", remote->streamId);
    node.Int8("clock_synchronised", remote->clockSynchronised ? 1 : 0);
    node.Int64("clock_estimated_error_ns", remote->clockEstimatedErrorNs);
    node.Int64("clock_maximum_error_ns", remote->clockMaximumErrorNs);
  }
  // The steps of the system clock the stamps took on; rewritten in place when the recording ends.
  node.Int64("clock_steps", 0);
  node.Int64("last_clock_step_row", -1);
  node.Int64("last_clock_step_size_ns", 0);
  // Measured facts, NaN until known; rewritten in place when the recording ends.
  for (const std::string& name : info_.measuredFacts) node.Double(name.c_str(), std::nan(""));
  // What a recording cut off before its end keeps; rewritten in place when it ends.
  node.Int8("complete", 0);
  node.Text("end", "");
  // Created now, rewritten in place as clipping is found (SWMR allows no new attributes later).
  if (CountsClipping()) {
    node.Array("clipped_samples", H5T_STD_I64LE, H5T_NATIVE_INT64, {channels_}, ClippedCounts().data());
    node.Array("first_clipped_set", H5T_STD_I64LE, H5T_NATIVE_INT64, {channels_}, FirstClipped().data());
    clippingTold_ = ClippingChanges();
  }
  if (node.Failed()) Fail("cannot write to");
  WriteTimeAxis();
  if (!several_) {
    // The recording's metadata, at the root (for several sources, MakeHdf5Writers writes it).
    Hdf5Handle group(H5Gcreate2(FileId(), "meta", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!group.Valid()) Fail("cannot write to");
    Attributes meta(group.Id());
    for (const auto& [key, value] : info_.meta) meta.Text(key.c_str(), value);
    if (meta.Failed()) Fail("cannot write to");
  }
}

std::vector<std::int64_t> Hdf5Writer::ClippedCounts() const {
  return std::vector<std::int64_t>(Clipped().begin(), Clipped().end());
}

void Hdf5Writer::WriteTimeAxis() {
  // What any HDF5 reader looking at /samples needs for its first axis: row n was sampled at
  // start_time + n / sample_rate (within a segment; the time table tells it over hours).
  Attributes samples(samples_.Id());
  samples.Double("sample_rate", info_.achievedRate);
  if (info_.startTime || several_) {
    samples.Text("start_time", info_.startTime ? IsoTime(*info_.startTime) : "");
    samples.Int64("start_time_ns", StartNs(info_));
    samples.Double("starting_time", StartingTime(info_));
  }
  if (samples.Failed()) Fail("cannot write to");
}

void Hdf5Writer::RewriteStart() {
  const std::int64_t startNs = StartNs(info_);
  const double startingTime = StartingTime(info_);
  const std::string startText = IsoTime(*info_.startTime);
  for (hid_t owner : {node_.Id(), samples_.Id()}) {
    if (!RewriteText(owner, "start_time", startText) || !Rewrite(owner, "start_time_ns", H5T_NATIVE_INT64, &startNs)) {
      Fail("cannot write to");
    }
  }
  if (!Rewrite(samples_.Id(), "starting_time", H5T_NATIVE_DOUBLE, &startingTime)) Fail("cannot write to");
  if (H5Fflush(FileId(), H5F_SCOPE_LOCAL) < 0) Fail("cannot write to");
}

void Hdf5Writer::RewriteClipping() {
  if (!CountsClipping() || clippingTold_ == ClippingChanges()) return;
  const std::vector<std::int64_t> counts = ClippedCounts();
  if (!Rewrite(node_.Id(), "clipped_samples", H5T_NATIVE_INT64, counts.data()) ||
      !Rewrite(node_.Id(), "first_clipped_set", H5T_NATIVE_INT64, FirstClipped().data())) {
    Fail("cannot write to");
  }
  // The attributes live in the file's metadata, which only a flush of the file writes out.
  if (H5Fflush(FileId(), H5F_SCOPE_LOCAL) < 0) Fail("cannot write to");
  clippingTold_ = ClippingChanges();
}

void Hdf5Writer::WriteEnd(const RecordingEnd& end) {
  // The attributes exist and keep their size, so SWMR allows the change.
  const auto rewrite = [&](const char* name, hid_t type, const void* value) {
    if (!Rewrite(node_.Id(), name, type, value)) Fail("cannot complete");
  };
  const std::int8_t complete = end.complete ? 1 : 0;
  rewrite("complete", H5T_NATIVE_INT8, &complete);
  if (!RewriteText(node_.Id(), "end", end.text)) Fail("cannot complete");
  const ClockSteps& steps = ClockStepsSoFar();
  const std::int64_t count = static_cast<std::int64_t>(steps.count);
  const std::int64_t row = steps.lastRow ? static_cast<std::int64_t>(*steps.lastRow) : -1;
  rewrite("clock_steps", H5T_NATIVE_INT64, &count);
  rewrite("last_clock_step_row", H5T_NATIVE_INT64, &row);
  rewrite("last_clock_step_size_ns", H5T_NATIVE_INT64, &steps.lastSizeNs);
  const std::vector<double> measured = MeasuredFacts();
  for (std::size_t at = 0; at < measured.size(); ++at) {
    rewrite(info_.measuredFacts[at].c_str(), H5T_NATIVE_DOUBLE, &measured[at]);
  }
}

void Hdf5Writer::Begin() {
  const std::lock_guard lock(Hdf5Lock());
  if (several_) {
    RewriteStart();
  } else {
    WriteAttributes();
    file_->StartSwmr();
  }
  begun_ = true;
}

void Hdf5Writer::WriteSets(const float* data, std::size_t stride, std::size_t sets) {
  const std::size_t start = pendingRows_.size();
  pendingRows_.resize(start + sets * channels_);
  Interleave(data, stride, sets, channels_, pendingRows_.data() + start);
}

void Hdf5Writer::FlushSamples() {
  if (!begun_) return;
  FlushPending(false);
  const std::lock_guard lock(Hdf5Lock());
  RewriteClipping();
}

void Hdf5Writer::NoteGap(const Gap& gap) {
  gaps_.pending.insert(gaps_.pending.end(), {static_cast<std::int64_t>(gap.firstSet),
                                             static_cast<std::int64_t>(gap.length), gap.estimated ? 1 : 0,
                                             static_cast<std::int64_t>(gap.cause)});
}

void Hdf5Writer::NoteTimeRow(const TimeRow& row) {
  times_.pending.insert(times_.pending.end(), {static_cast<std::int64_t>(row.row), row.timeNs});
}

void Hdf5Writer::NoteSegmentRow(const Segment& segment) {
  segments_.pending.insert(segments_.pending.end(),
                           {static_cast<std::int64_t>(segment.firstRow), segment.streamSet,
                            static_cast<std::int64_t>(segment.streamId), segment.timeNs});
}

void Hdf5Writer::NoteClockRow(const ClockRow& clock) {
  clock_.pending.insert(clock_.pending.end(),
                        {static_cast<std::int64_t>(clock.firstRow), clock.synchronised ? 1 : 0, clock.estimatedErrorNs,
                         clock.maximumErrorNs, static_cast<std::int64_t>(clock.steps), clock.lastStepNs});
}

Hdf5Writer::Room Hdf5Writer::RoomLeft() const {
  Room room{std::numeric_limits<std::uint64_t>::max(), 0};
  struct statvfs disk {};
  if (::statvfs(Path().c_str(), &disk) == 0) room = {static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize, ENOSPC};
  rlimit limit{};
  hsize_t size = 0;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      H5Fget_filesize(FileId(), &size) >= 0) {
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

void Hdf5Writer::FlushTable(Table& table, std::int64_t end, bool cutGaps) {
  hsize_t rows = 0;
  for (; rows * table.columns < table.pending.size() && table.pending[rows * table.columns] < end; ++rows) {
    std::int64_t* row = &table.pending[rows * table.columns];
    if (cutGaps) row[1] = std::min(row[1], end - row[0]);
  }
  Extend(table.dataset, table.written, rows, table.columns, H5T_NATIVE_INT64, table.pending.data());
  table.written += rows;
  table.pending.erase(table.pending.begin(), table.pending.begin() + static_cast<std::ptrdiff_t>(rows * table.columns));
}

std::vector<std::vector<unsigned char>> Hdf5Writer::CompressChunks(hsize_t chunks) const {
  const std::size_t values = static_cast<std::size_t>(chunkRows_) * channels_;
  const std::size_t bytes = values * sizeof(float);
  std::vector<unsigned char> shuffled(bytes);
  std::vector<std::vector<unsigned char>> compressed;
  for (hsize_t chunk = 0; chunk < chunks; ++chunk) {
    // HDF5's shuffle filter: byte k of every value, for k = 0 to 3 in turn.
    const auto* source = reinterpret_cast<const unsigned char*>(pendingRows_.data() + chunk * values);
    for (std::size_t byte = 0; byte < sizeof(float); ++byte) {
      unsigned char* out = shuffled.data() + byte * values;
      for (std::size_t value = 0; value < values; ++value) out[value] = source[value * sizeof(float) + byte];
    }
    // Then its deflate filter, which writes a zlib stream (compress2).
    uLongf size = compressBound(static_cast<uLong>(bytes));
    std::vector<unsigned char> out(size);
    if (compress2(out.data(), &size, shuffled.data(), static_cast<uLong>(bytes), kDeflateLevel) != Z_OK) {
      throw ToolError("cannot compress the samples of " + Path());
    }
    out.resize(size);
    compressed.push_back(std::move(out));
  }
  return compressed;
}

void Hdf5Writer::FlushPending(bool closing) {
  hsize_t rows = pendingRows_.size() / channels_;
  if (compressed_ && !closing) rows -= (writtenRows_ + rows) % chunkRows_;  // whole chunks
  // Written whole chunks at a time begin at a chunk's start (a partial chunk comes only at the end).
  const bool direct = compressed_ && !closing && writtenRows_ % chunkRows_ == 0;
  std::vector<std::vector<unsigned char>> chunks;
  if (direct) chunks = CompressChunks(rows / chunkRows_);  // side by side with the other sources

  const std::lock_guard lock(Hdf5Lock());
  const std::uint64_t rowBytes = channels_ * sizeof(float);
  const std::uint64_t overhead = chunkRows_ * rowBytes + kFlushOverhead;  // as FlushBytes counts
  if (const Room room = RoomLeft(); room.bytes < rows * rowBytes + overhead) {
    if (!closing) throw std::system_error(room.error, std::generic_category(), "cannot write to " + Path());
    rows = room.bytes > overhead ? std::min<hsize_t>(rows, (room.bytes - overhead) / rowBytes) : 0;
  }
  if (direct && rows > 0) {
    hsize_t size[2] = {writtenRows_ + rows, channels_};
    if (H5Dset_extent(samples_.Id(), size) < 0) Fail("cannot write to");
    for (std::size_t chunk = 0; chunk < chunks.size(); ++chunk) {
      const hsize_t offset[2] = {writtenRows_ + chunk * chunkRows_, 0};
      if (H5Dwrite_chunk(samples_.Id(), H5P_DEFAULT, 0, offset, chunks[chunk].size(), chunks[chunk].data()) < 0) {
        Fail("cannot write to");
      }
    }
  } else {
    Extend(samples_, writtenRows_, rows, channels_, H5T_NATIVE_FLOAT, pendingRows_.data());
  }
  // The tables' rows that name rows written; when closing, no gap reaches past them.
  const auto end = static_cast<std::int64_t>(writtenRows_ + rows);
  FlushTable(gaps_, end, closing);
  for (Table* table : {&times_, &segments_, &clock_}) FlushTable(*table, end, false);
  for (const Hdf5Handle* dataset : {&samples_, &gaps_.dataset, &times_.dataset, &segments_.dataset, &clock_.dataset}) {
    if (H5Dflush(dataset->Id()) < 0) Fail("cannot write to");
  }
  writtenRows_ += rows;
  pendingRows_.erase(pendingRows_.begin(), pendingRows_.begin() + static_cast<std::ptrdiff_t>(rows * channels_));
  if (closing) {
    pendingRows_.clear();  // rows that did not fit
    for (Table* table : {&gaps_, &times_, &segments_, &clock_}) table->pending.clear();
  }
}

void Hdf5Writer::CloseSamples(const RecordingEnd& end) {
  std::exception_ptr failure;
  RecordingEnd described = end;
  try {
    if (!begun_ && !several_) {
      const std::lock_guard lock(Hdf5Lock());
      WriteAttributes();  // the recording ended before its first set
    }
    FlushPending(true);
    const std::lock_guard lock(Hdf5Lock());
    RewriteClipping();
  } catch (const std::exception& error) {
    failure = std::current_exception();
    described = {false, error.what()};
  }
  const std::lock_guard lock(Hdf5Lock());
  try {
    WriteEnd(described);
    if (several_) file_->SourceEnded(index_, info_.sourceId, described);
  } catch (const std::exception&) {
    if (!failure) failure = std::current_exception();
  }
  samples_.Reset();
  for (Table* table : {&gaps_, &times_, &segments_, &clock_}) table->dataset.Reset();
  node_.Reset();
  // The last source of the file closes it.
  bool closed = true;
  if (file_.use_count() == 1) closed = file_->Close();
  file_.reset();
  if (failure) std::rethrow_exception(failure);
  if (!closed) throw ToolError("cannot complete " + Path() + ": " + ErrorText());
}

void Hdf5Writer::Fail(const std::string& what) const { throw ToolError(what + " " + Path() + ": " + ErrorText()); }

std::vector<std::unique_ptr<SampleWriter>> MakeHdf5Writers(const std::string& path,
                                                           const std::vector<RecordingInfo>& infos, bool replace) {
  const std::lock_guard lock(Hdf5Lock());
  auto file = std::make_shared<Hdf5File>(path);
  std::vector<std::unique_ptr<SampleWriter>> writers;
  try {
    const RecordingInfo& first = infos.front();
    Attributes root(file->Id());
    root.Int32("format_version", kFormatVersion);
    root.Text("recording_id", first.recordingId);
    root.Int64("reference_time_ns", first.referenceTimeNs);
    root.Text("reference_time", IsoTime(std::chrono::system_clock::time_point(
                                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                        std::chrono::nanoseconds(first.referenceTimeNs)))));
    std::vector<std::string> ids, keys;
    for (const RecordingInfo& info : infos) {
      ids.push_back(info.sourceId);
      keys.push_back(SourceKey(info.sourceId));
    }
    root.Texts("sources", ids);
    root.Texts("source_groups", keys);
    root.Text("library_version", first.libraryVersion);
    if (first.comment) root.Text("comment", *first.comment);
    WritePart(root, first.part);
    root.Int8("complete", 0);
    root.Text("end", "");
    if (root.Failed()) file->Fail("cannot write to");
    Hdf5Handle meta(H5Gcreate2(file->Id(), "meta", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!meta.Valid()) file->Fail("cannot write to");
    Attributes metaValues(meta.Id());
    for (const auto& [key, value] : first.meta) metaValues.Text(key.c_str(), value);
    if (metaValues.Failed()) file->Fail("cannot write to");
    Hdf5Handle sources(H5Gcreate2(file->Id(), "sources", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!sources.Valid()) file->Fail("cannot write to");
    file->ExpectSources(infos.size());
    for (std::size_t index = 0; index < infos.size(); ++index) {
      Hdf5Handle node(H5Gcreate2(sources.Id(), keys[index].c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
      if (!node.Valid()) file->Fail("cannot write to");
      writers.push_back(std::unique_ptr<SampleWriter>(new Hdf5Writer(file, std::move(node), infos[index], index)));
    }
    file->MoveIntoPlace(replace);
    file->StartSwmr();
  } catch (...) {
    writers.clear();
    file->Abandon();
    throw;
  }
  return writers;
}

}  // namespace orvex::tool
