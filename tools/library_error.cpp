/*
 * Turns negative result codes into exceptions that carry the call, the code and the library's
 * text, and fetches the text kept for a device's last failure.
 */
#include "library_error.h"

#include <limits>

#include "number_text.h"
#include "orvex.h"

namespace orvex::tool {

std::string ResultText(std::int64_t code) {
  // A plain cast would wrap: -4294967300 would become -4 and get another error's text.
  if (code < std::numeric_limits<std::int32_t>::min()) return GetOrvexErrorText(INT32_MIN);
  return GetOrvexErrorText(static_cast<std::int32_t>(code));
}

LibraryError::LibraryError(std::string call, std::int64_t code)
    : std::runtime_error(call + ": " + IntegerText(code) + ", " + ResultText(code)), code_(code) {}

std::int64_t Check(const std::string& call, std::int64_t result) {
  if (result < 0) throw LibraryError(call, result);
  return result;
}

std::string LastFailureText(std::int32_t index) {
  const std::int32_t length = GetOrvexLastFailure(index, nullptr, 0);
  if (length <= 0) return {};
  // The first call only asks for the length. The buffer is one character longer for the second,
  // and the resize cuts that off again.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  GetOrvexLastFailure(index, text.data(), static_cast<std::int32_t>(text.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace orvex::tool
