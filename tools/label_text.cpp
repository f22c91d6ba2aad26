/*
 * Checks labels and KEY=VALUE pairs before a recording keeps them. ParseMetaPair splits a pair,
 * tests its key by a narrow ASCII rule and hands the value to ValueProblem, which LabelProblem
 * also uses once it has refused an empty text. ValueProblem steps through the text one UTF-8
 * sequence at a time, with Utf8Length giving the size of the step. A problem comes back as the end
 * of a sentence, such as "is empty", for the caller to put a subject before.
 */
#include "label_text.h"

namespace orvex::tool {

namespace {

constexpr std::size_t kMaxMetaKeyBytes = 64;
constexpr std::size_t kMaxMetaValueBytes = 4096;

// The length of the UTF-8 sequence at `at`, 0 when it is not a valid one (overlong forms,
// surrogates and values past U+10FFFF are not).
std::size_t Utf8Length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  char32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused here, before the loop reads its later
  // bytes.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Indexed by length, so the first two entries are only padding. The bytes C0 AF decode to 0x2F,
  // below the 0x80 that two bytes must reach, and are refused as overlong.
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

bool IsKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsKeyPart(char c) { return IsKeyStart(c) || (c >= '0' && c <= '9') || c == '.'; }

std::string ValueProblem(std::string_view text, std::size_t maxBytes, std::string_view forbidden) {
  if (text.size() > maxBytes) return "is longer than " + std::to_string(maxBytes) + " bytes";
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7F) return "holds a control character";
    // Only the first byte of a sequence is compared, so `forbidden` works for ASCII characters.
    if (forbidden.find(text[at]) != std::string_view::npos) return std::string("holds '") + text[at] + "'";
    const std::size_t length = Utf8Length(text, at);
    if (length == 0) return "is not valid UTF-8";
    at += length;
  }
  return {};
}

}  // namespace

std::string LabelProblem(std::string_view text, std::size_t maxBytes, std::string_view forbidden) {
  if (text.empty()) return "is empty";
  return ValueProblem(text, maxBytes, forbidden);
}

std::optional<std::pair<std::string, std::string>> ParseMetaPair(std::string_view text, std::string& problem) {
  // The first '=' ends the key, so "a=b=c" has the key "a" and the value "b=c".
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    problem = "'" + std::string(text) + "' is not KEY=VALUE";
    return std::nullopt;
  }
  const std::string_view key = text.substr(0, equals);
  const std::string_view value = text.substr(equals + 1);
  // The empty test must come first, as key[0] needs a character.
  bool keyValid = !key.empty() && key.size() <= kMaxMetaKeyBytes && IsKeyStart(key[0]);
  for (char c : key) keyValid = keyValid && IsKeyPart(c);
  if (!keyValid) {
    problem = "the key '" + std::string(key) + "' is not a letter or _ followed by letters, digits, _ and . (at most " +
              std::to_string(kMaxMetaKeyBytes) + ")";
    return std::nullopt;
  }
  if (std::string valueProblem = ValueProblem(value, kMaxMetaValueBytes, {}); !valueProblem.empty()) {
    problem = "the value of " + std::string(key) + " " + valueProblem;
    return std::nullopt;
  }
  return std::make_pair(std::string(key), std::string(value));
}

}  // namespace orvex::tool
