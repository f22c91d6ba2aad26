// Disk space held back while recording, so that a recording which fills the disk can still be
// completed: an unnamed file in the output's folder, given back when a write fails for want of
// room, before the side file is written, a header is corrected or an HDF5 file is closed.
#pragma once

#include <cstdint>
#include <string>

namespace orvex::tool {

class SpaceReserve {
 public:
  SpaceReserve() = default;  // holds nothing
  // Holds `bytes` in `folder`; throws std::system_error naming `fileName` (the output the
  // space is for) when the folder cannot hold them.
  SpaceReserve(const std::string& folder, std::uint64_t bytes, const std::string& fileName);
  ~SpaceReserve();
  SpaceReserve(SpaceReserve&& other) noexcept;
  SpaceReserve& operator=(SpaceReserve&& other) noexcept;
  SpaceReserve(const SpaceReserve&) = delete;
  SpaceReserve& operator=(const SpaceReserve&) = delete;

  // Gives the space back to the file system.
  void Release();

 private:
  int descriptor_ = -1;
};

// The folder that holds `path` ("." for a bare name).
std::string FolderOf(const std::string& path);

}  // namespace orvex::tool
