/*
 * Stores sets of volts through libsndfile, whose seeks and writes come back into the writer
 * through the callbacks of Io(). WriteSets scales the sets and hands them over; WriteBytes puts
 * the resulting bytes into the file, moves position_ and length_, and keeps the first failure in
 * failure_ instead of throwing through the C library. ThrowIfFailed raises that failure once
 * control is back in this class. setsInFile_ grows per successful call for WAV but per written
 * frame for FLAC, whose encoder holds sets back. Closing has a fixed order: sf_close, header
 * repair, then the file itself.
 */
#include "sound_file_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <system_error>

#include "device_session.h"
#include "number_text.h"

namespace orvex::tool {

namespace {

// The largest positive 24-bit code, 2^23 - 1. WriteSets multiplies by it and Scale divides by it,
// so both must use the same number.
constexpr double kFullScaleCode = 8388607.0;
// "fLaC", the STREAMINFO block's header, then its 34 bytes; the 36-bit total of sets starts in
// the low half of byte 21.
constexpr std::size_t kStreamInfoEnd = 42;
constexpr std::size_t kTotalSetsAt = 21;
// Past this many bytes a WAV header's 32-bit sizes no longer hold the file.
constexpr std::uint64_t kWavLimit = 0xFFFFFFFFull - (1 << 16);

std::string ChannelList(const std::vector<int>& channels) {
  std::string list;
  for (int channel : channels) {
    if (!list.empty()) list += ',';
    list += IntegerText(channel);
  }
  return list;
}

// "range 10" for one range, "ranges 10,10,0.1" (in column order) for several.
std::string RangeText(const RecordingInfo& info) {
  if (const std::optional<double> common = CommonRange(info)) return "range " + ShortestText(*common);
  std::string list;
  for (std::size_t column = 0; column < info.channels.size(); ++column) {
    if (!list.empty()) list += ',';
    list += ShortestText(RangeOf(info, column));
  }
  return "ranges " + list;
}

int HeaderRate(double rate) { return static_cast<int>(std::max(1L, std::lround(rate))); }

}  // namespace

std::uint64_t FlacFrameSets(const unsigned char* bytes, std::size_t size) {
  // A frame starts with FF F8 or FF F9; the last bit only tells fixed from variable block size and
  // is masked out. Metadata such as the leading "fLaC" fails this test and counts as 0 sets.
  if (size < 6 || bytes[0] != 0xFF || (bytes[1] & 0xFE) != 0xF8) return 0;
  const int code = bytes[2] >> 4;
  if (code == 1) return 192;
  // Each step of the code doubles the size: code 3 gives 576 << 1 = 1152, and in the next row code
  // 12 gives 256 << 4 = 4096.
  if (code >= 2 && code <= 5) return 576u << (code - 2);
  if (code >= 8) return 256u << (code - 8);
  if (code != 6 && code != 7) return 0;
  // The size follows the frame's number, coded as in UTF-8 (one to seven bytes).
  std::size_t numberBytes = 1;
  // Counts the leading one bits. For a lead byte 0xC2 (11000010) numberBytes goes 1, 2, 3 and the
  // decrement below makes it 2; a lead below 0x80 leaves it at 1.
  for (unsigned char lead = bytes[4]; numberBytes < 8 && (lead & 0x80); lead = static_cast<unsigned char>(lead << 1)) {
    ++numberBytes;
  }
  if (numberBytes > 1) --numberBytes;
  const std::size_t at = 4 + numberBytes;
  if (code == 6) return at < size ? bytes[at] + 1u : 0;
  // The header stores the size less one, high byte first: 03 E7 is 999, so the frame has 1000
  // sets. A header cut off before these bytes gives 0.
  return at + 1 < size ? ((std::uint64_t{bytes[at]} << 8) | bytes[at + 1]) + 1 : 0;
}

SF_VIRTUAL_IO SoundFileWriter::Io() {
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* self) { return static_cast<sf_count_t>(static_cast<SoundFileWriter*>(self)->length_); };
  io.seek = [](sf_count_t offset, int whence, void* self) -> sf_count_t {
    auto& writer = *static_cast<SoundFileWriter*>(self);
    const std::int64_t base = whence == SEEK_CUR ? static_cast<std::int64_t>(writer.position_)
                              : whence == SEEK_END ? static_cast<std::int64_t>(writer.length_) : 0;
    if (base + offset < 0) return -1;
    writer.position_ = static_cast<std::uint64_t>(base + offset);
    return static_cast<sf_count_t>(writer.position_);
  };
  io.read = [](void*, sf_count_t, void*) -> sf_count_t { return 0; };  // written only
  io.write = [](const void* bytes, sf_count_t size, void* self) {
    return static_cast<SoundFileWriter*>(self)->WriteBytes(bytes, size);
  };
  io.tell = [](void* self) { return static_cast<sf_count_t>(static_cast<SoundFileWriter*>(self)->position_); };
  return io;
}

SoundFileWriter::SoundFileWriter(const std::string& path, const RecordingInfo& info, bool replace, Kind kind)
    : SampleWriter(path, info, SideFilePath(kind == kFlac ? FileFormat::kFlac : FileFormat::kWav, path), replace),
      kind_(kind),
      file_(path, replace) {
  SF_INFO format{};
  format.samplerate = HeaderRate(info.achievedRate);
  format.channels = static_cast<int>(info.channels.size());
  if (kind == kFlac) {
    format.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
  } else {
    // With 8 channels a set takes 32 bytes, so plain WAV is chosen below 134,215,679 planned sets.
    // An open-ended recording has no planned count and gets RF64.
    const bool fitsWav = info.plannedSets && *info.plannedSets < kWavLimit / (4 * info.channels.size());
    format.format = (fitsWav ? SF_FORMAT_WAV : SF_FORMAT_RF64) | SF_FORMAT_FLOAT;
  }
  SF_VIRTUAL_IO io = Io();
  sound_ = sf_open_virtual(&io, SFM_WRITE, &format, this);
  if (!sound_) {
    // A failed write while opening is the real cause, so it is thrown in preference to
    // libsndfile's own message.
    ThrowIfFailed();
    throw ToolError("cannot create " + path + ": " + sf_strerror(nullptr));
  }
  if ((format.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64) sf_command(sound_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  sf_command(sound_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  // Carries what the header cannot: the rate to six decimals, and the ranges needed to turn the
  // samples back into volts.
  const std::string comment = "sample rate " + FixedText(info.achievedRate, 6) + " S/s; channels " +
                              ChannelList(info.channels) + "; " + RangeText(info) + " V; coupling " + info.coupling +
                              "; samples are volts / range";
  sf_set_string(sound_, SF_STR_COMMENT, comment.c_str());
  sf_set_string(sound_, SF_STR_SOFTWARE, ("orvex " + info.libraryVersion).c_str());
  ThrowIfFailed();
}

// sf_close may still write through the callbacks, which is possible here because file_ is
// destroyed only after this body. After CloseSamples sound_ is null, so nothing is closed twice.
SoundFileWriter::~SoundFileWriter() {
  if (sound_) sf_close(sound_);
}

std::string SoundFileWriter::FlacLimitProblem(double rate, std::optional<std::uint64_t> sets) {
  // Rounds as HeaderRate does, so 655350.4 still passes.
  if (std::lround(rate) > static_cast<long>(kFlacMaxRate)) {
    return "--rate: a FLAC file holds at most " + ShortestText(kFlacMaxRate) + " S/s, not " + ShortestText(rate) +
           "; --format wav or hdf5 holds any rate";
  }
  if (sets && *sets > kFlacMaxSets) {
    return "--duration/--samples: a FLAC file holds at most " + GroupedText(static_cast<std::int64_t>(kFlacMaxSets)) +
           " sets; --format wav or hdf5 holds more";
  }
  return {};
}

std::optional<std::uint64_t> SoundFileWriter::MaxSets() const {
  if (kind_ == kFlac) return kFlacMaxSets;
  return std::nullopt;
}

sf_count_t SoundFileWriter::WriteBytes(const void* bytes, sf_count_t size) {
  const auto* data = static_cast<const unsigned char*>(bytes);
  // Tells new data from a header rewrite: only a write reaching past length_ adds to the file.
  const bool appending = position_ + static_cast<std::uint64_t>(size) > length_;
  // After a failed write nothing more is appended; the header is still corrected in place.
  if (failure_ && appending) return 0;
  try {
    file_.WriteAt(position_, std::span<const char>(static_cast<const char*>(bytes), static_cast<std::size_t>(size)));
  } catch (const std::system_error&) {
    if (!failure_) failure_ = std::current_exception();
    // Whatever part of an appended frame landed goes again: the file ends with a whole frame.
    if (appending) {
      try {
        file_.Truncate(length_);
      } catch (const std::system_error&) {
      }
    }
    return 0;
  }
  // Header rewrites are not counted, and a failed write has already returned, so the total covers
  // frames that are in the file. The count takes one frame per call, read from the start of the
  // bytes.
  if (appending && kind_ == kFlac) setsInFile_ += FlacFrameSets(data, static_cast<std::size_t>(size));
  // Mirrors the first 42 bytes, later rewrites included, so that CompleteStreamInfo can change
  // half a byte without reading the file.
  for (std::uint64_t at = position_; at < kStreamInfoEnd && at < position_ + static_cast<std::uint64_t>(size); ++at) {
    if (head_.size() <= at) head_.resize(at + 1);
    head_[at] = data[at - position_];
  }
  position_ += static_cast<std::uint64_t>(size);
  length_ = std::max(length_, position_);
  return size;
}

// failure_ stays set after the throw, so later writes are still refused and WriteSets reports them
// with its own message.
void SoundFileWriter::ThrowIfFailed() {
  if (failure_ && !failureThrown_) {
    failureThrown_ = true;
    std::rethrow_exception(failure_);
  }
}

void SoundFileWriter::WriteSets(const float* data, std::size_t stride, std::size_t sets) {
  ThrowIfFailed();
  const std::size_t channels = info_.channels.size();
  ranges_.resize(channels);
  for (std::size_t column = 0; column < channels; ++column) ranges_[column] = static_cast<float>(RangeOf(info_, column));
  floats_.resize(sets * channels);
  Interleave(data, stride, sets, channels, floats_.data());
  float* value = floats_.data();
  for (std::size_t set = 0; set < sets; ++set) {
    for (std::size_t column = 0; column < channels; ++column, ++value) {
      *value = std::isnan(*value) ? 0.0f : *value / ranges_[column];
    }
  }
  sf_count_t written = 0;
  if (kind_ == kWav) {
    written = sf_writef_float(sound_, floats_.data(), static_cast<sf_count_t>(sets));
  } else {
    // libsndfile takes 24-bit codes in the upper bits of an int.
    codes_.resize(floats_.size());
    std::ranges::transform(floats_, codes_.begin(), [](float value) {
      // 0.5 gives 4194303.5, rounded to the even 4194304 in the default rounding mode. Clamping
      // comes before the multiplication by 256, so the extremes -8388608 and 8388607 both fit a
      // 32-bit int.
      const double code = std::clamp(std::nearbyint(value * kFullScaleCode), -kFullScaleCode - 1.0, kFullScaleCode);
      return static_cast<int>(code) * 256;
    });
    written = sf_writef_int(sound_, codes_.data(), static_cast<sf_count_t>(sets));
  }
  ThrowIfFailed();
  if (failure_) throw ToolError("cannot write to " + Path() + " after an earlier failure");
  if (written != static_cast<sf_count_t>(sets)) throw ToolError("cannot write to " + Path() + ": " + sf_strerror(sound_));
  if (kind_ == kWav) setsInFile_ += sets;
}

void SoundFileWriter::CloseSamples(const RecordingEnd&) {
  // The header is completed for what the file holds, also after a failed write.
  SNDFILE* sound = sound_;
  // Cleared first, so the destructor cannot close the handle again if something below throws.
  sound_ = nullptr;
  const int closed = sound ? sf_close(sound) : 0;
  // Comes after sf_close, which may itself rewrite the header, and before file_.Close(), while the
  // file can still be written. Errors are thrown only once the file is closed.
  if (failure_ && kind_ == kFlac) CompleteStreamInfo();
  file_.Close();
  ThrowIfFailed();
  if (closed != 0) throw ToolError("cannot complete " + Path() + ": " + sf_error_number(closed));
}

void SoundFileWriter::FlushSamples() {
  // libsndfile has written every sample handed to it (WAV) or every frame its encoder emitted
  // (FLAC) straight into the file; only a WAV header's sizes lag. FLAC's STREAMINFO is libFLAC's
  // until it finishes (its total 0, unknown, while it records).
  if (!sound_ || failure_ || kind_ != kWav) return;
  sf_command(sound_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  ThrowIfFailed();
}

void SoundFileWriter::CompleteStreamInfo() {
  if (head_.size() < kStreamInfoEnd || std::memcmp(head_.data(), "fLaC", 4) != 0) return;
  unsigned char total[5];
  // The high half of byte 21 belongs to the field before the total and is kept. With 0x70 there
  // and 4096 sets, the five bytes become 70 00 00 10 00.
  total[0] = static_cast<unsigned char>((head_[kTotalSetsAt] & 0xF0) | ((setsInFile_ >> 32) & 0x0F));
  for (int i = 1; i < 5; ++i) total[i] = static_cast<unsigned char>(setsInFile_ >> (8 * (4 - i)));
  try {
    file_.WriteAt(kTotalSetsAt, std::span<const char>(reinterpret_cast<const char*>(total), sizeof total));
  } catch (const std::system_error&) {
    // The total stays "unknown", which readers accept.
  }
}

std::string SoundFileWriter::SampleFormat() const {
  if (kind_ == kFlac) return "FLAC 24-bit, code = round(volts / range x 8388607); lost sets are code 0";
  return "WAV 32-bit float, value = volts / range; lost sets are 0";
}

double SoundFileWriter::Scale(std::size_t column) const {
  // The inverse of WriteSets: in the 10 V range a FLAC code is worth about 0.00000119 V, and a WAV
  // value of 0.5 times 10 is 5 V.
  return kind_ == kFlac ? RangeOf(info_, column) / kFullScaleCode : RangeOf(info_, column);
}

}  // namespace orvex::tool
