/*
 * Writes recordings as float WAV files. The constructor puts out a header with the planned sizes,
 * sample data follows it, and CloseSamples overwrites the header with the real sizes where the
 * output can seek. This works because both headers are built from the same info_: the sizes are
 * fixed-width fields, so the length is unchanged and no sample is overwritten.
 */
#include "wav_writer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <system_error>

#include "number_text.h"

namespace orvex::tool {

// Samples go out as they lie in memory, so the host's byte order must be that of the file.
static_assert(std::endian::native == std::endian::little, "WAV and raw files are little-endian");

namespace {

constexpr std::uint16_t kFormatIeeeFloat = 0x0003;
// Stands in the size fields when the number of sets is not known in advance.
constexpr std::uint32_t kUnknownSize = 0xFFFFFFFF;

class ChunkBuilder {
 public:
  void Tag(const char* tag) { bytes_.insert(bytes_.end(), tag, tag + 4); }
  void U16(std::uint16_t value) { Little(value, 2); }
  void U32(std::uint32_t value) { Little(value, 4); }
  void Bytes(const void* data, std::size_t size) {
    auto* begin = static_cast<const char*>(data);
    bytes_.insert(bytes_.end(), begin, begin + size);
  }
  // A LIST/INFO text: NUL-terminated, padded to an even size.
  void InfoText(const char* tag, const std::string& text) {
    // The size counts the NUL but not the padding byte, as RIFF requires. A text of 10 characters
    // has size 11 and takes 12 bytes after the size field.
    Tag(tag);
    std::uint32_t size = static_cast<std::uint32_t>(text.size() + 1);
    U32(size);
    Bytes(text.c_str(), size);
    if (size % 2 != 0) bytes_.push_back('\0');
  }
  std::size_t Size() const { return bytes_.size(); }
  // Overwrites four bytes already in the buffer, lowest first; `at` must come from an earlier
  // Size() or a known offset.
  void PatchU32(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>(value >> (8 * i));
  }
  std::vector<char> Take() { return std::move(bytes_); }

 private:
  void Little(std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
  }
  std::vector<char> bytes_;
};

std::string ChannelList(const std::vector<int>& channels) {
  std::string list;
  for (int channel : channels) {
    if (!list.empty()) list += ',';
    list += IntegerText(channel);
  }
  return list;
}

std::string Comment(const RecordingInfo& info) {
  return "sample rate " + FixedText(info.achievedRate, 6) + " S/s; channels " +
         ChannelList(info.channels) + "; range " + ShortestText(info.rangeVolts) + " V; coupling " +
         info.coupling + "; volts as 32-bit float";
}

// One set is one 4-byte float per channel, so two channels take 8 bytes.
std::size_t BytesPerSet(const RecordingInfo& info) { return 4 * info.channels.size(); }

}  // namespace

std::vector<char> WavWriter::Header(const RecordingInfo& info, std::optional<std::uint64_t> sets) {
  const auto channels = static_cast<std::uint16_t>(info.channels.size());
  const auto bytesPerSet = static_cast<std::uint32_t>(BytesPerSet(info));
  ChunkBuilder header;
  header.Tag("RIFF");
  header.U32(kUnknownSize);  // patched below
  header.Tag("WAVE");

  header.Tag("fmt ");
  // 16 bytes of basic fields plus the 2-byte extension length, which is zero here.
  header.U32(18);
  header.U16(kFormatIeeeFloat);
  header.U16(channels);
  header.U32(static_cast<std::uint32_t>(std::lround(info.achievedRate)));
  // Bytes per second, from the rounded rate so that it agrees with the field before it: 48000 S/s
  // on two channels gives 384000.
  header.U32(static_cast<std::uint32_t>(std::lround(info.achievedRate)) * bytesPerSet);
  header.U16(static_cast<std::uint16_t>(bytesPerSet));
  header.U16(32);
  header.U16(0);  // no format extension

  header.Tag("fact");
  header.U32(4);
  const std::size_t factAt = header.Size();
  header.U32(kUnknownSize);

  // Built apart because the LIST size comes before its content and the texts vary in length.
  ChunkBuilder list;
  list.Tag("INFO");
  list.InfoText("ISFT", "orvex " + info.libraryVersion);
  list.InfoText("ICMT", Comment(info));
  header.Tag("LIST");
  header.U32(static_cast<std::uint32_t>(list.Size()));
  std::vector<char> listBytes = list.Take();
  header.Bytes(listBytes.data(), listBytes.size());

  header.Tag("data");
  const std::size_t dataSizeAt = header.Size();
  header.U32(kUnknownSize);

  if (sets) {
    const std::uint64_t dataBytes = *sets * bytesPerSet;
    // Offset 4 is just after the "RIFF" tag. The size leaves out the tag and the field itself,
    // hence the 8. The cast keeps the low 32 bits, so `sets` must not exceed MaxSetsFor.
    header.PatchU32(4, static_cast<std::uint32_t>(header.Size() - 8 + dataBytes));
    header.PatchU32(factAt, static_cast<std::uint32_t>(*sets));
    header.PatchU32(dataSizeAt, static_cast<std::uint32_t>(dataBytes));
  }
  return header.Take();
}

WavWriter::WavWriter(const std::string& path, const RecordingInfo& info)
    : SampleWriter(path), info_(info) {
  file_.Write(Header(info_, info_.plannedSets));
}

std::uint64_t WavWriter::MaxSetsFor(const RecordingInfo& info) {
  // The RIFF size counts everything after its own field, the header included.
  const std::uint64_t headerAfterRiffSize = Header(info, std::nullopt).size() - 8;
  // Rounds down to whole sets. The RIFF size is the tightest limit, as it covers the data and the
  // rest of the header, so the data size fits too.
  return (std::numeric_limits<std::uint32_t>::max() - headerAfterRiffSize) / BytesPerSet(info);
}

void WavWriter::Write(const float* data, std::size_t sets) {
  WriteInterleaved(data, sets, info_.channels.size());
}

void WavWriter::CloseSamples() {
  // The sizes are those of the sets in the file, also when the last flush fails.
  std::exception_ptr failure;
  // A failed flush is held back so that the header is still corrected and the file closed; the
  // caller gets the error afterwards. If WriteAt or Close throws as well, that later exception is
  // the one that leaves.
  try {
    file_.Flush();
  } catch (const std::system_error&) {
    failure = std::current_exception();
  }
  if (file_.Seekable()) file_.WriteAt(0, Header(info_, SetsWritten()));
  file_.Close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orvex::tool
