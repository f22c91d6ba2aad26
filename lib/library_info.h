// What the library says of its results and of itself.
#pragma once

#include <cstdint>

namespace orvex {

// A static, never-null English text for a result code; "unknown result code" for any other.
const char* ResultText(std::int32_t code);

// The library's version, "major.minor.patch", from orvex.h.
const char* VersionText();

}  // namespace orvex
