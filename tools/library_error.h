// Library results as the tool reports them: the call, the code and the library's own text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvex::tool {

// The library's text for a result code.
std::string ResultText(std::int64_t code);

// A library call that answered a negative code, e.g. "OpenDevice(0): -4, device index not open".
class LibraryError : public std::runtime_error {
 public:
  LibraryError(std::string call, std::int64_t code);
  std::int64_t Code() const { return code_; }

 private:
  std::int64_t code_;
};

// Throws LibraryError when `result` is negative; returns it otherwise.
std::int64_t Check(const std::string& call, std::int64_t result);

// Why the last failure on `index` happened, as the library keeps it (GetOrvexLastFailure): the
// USB backend's own words, or the library's for an open it refused. Empty when it keeps none.
std::string LastFailureText(std::int32_t index);

}  // namespace orvex::tool
