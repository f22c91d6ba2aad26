/*
 * Makes CURVE key pairs, writes them as certificate files and reads them back. A key is Z85 text
 * in the files and 32 bytes in memory, and DecodeKey is the test of validity that the readers
 * share. Writing goes through one helper that creates the file exclusively and reports failure by
 * exception, while reading reports it by an empty answer and a text.
 */
#include "curve_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvex::net {

namespace {

constexpr std::size_t kZ85KeyLength = 40;

// The secret certificate carries the public key as well, so LoadCertificate gets the whole pair
// from that one file. Field passes over the heading, since those lines begin with # and not with a
// key's name.
std::string Certificate(const KeyPair& keys, bool withSecret) {
  std::time_t now = std::time(nullptr);
  char when[32] = {};
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::gmtime(&now));
  std::string text = std::string("#   ****  Generated on ") + when + " by orvex keygen  ****\n" +
                     (withSecret ? "#   ZeroMQ CURVE **Secret** Certificate\n"
                                   "#   DO NOT PROVIDE THIS FILE TO OTHER USERS nor change its permissions.\n"
                                 : "#   ZeroMQ CURVE Public Certificate\n"
                                   "#   Exchange securely, or use a secure mechanism to verify the contents\n"
                                   "#   of this file after exchange.\n") +
                     "\nmetadata\ncurve\n    public-key = \"" + keys.publicKey + "\"\n";
  if (withSecret) text += "    secret-key = \"" + keys.secretKey + "\"\n";
  return text;
}

void WriteExclusive(const std::string& path, const std::string& text, mode_t mode, bool replace) {
  namespace fs = std::filesystem;
  // A fresh file beside the target, renamed over it: a link planted at the target is replaced,
  // never written through.
  const std::string working = replace ? path + ".new-" + std::to_string(::getpid()) : path;
  // O_EXCL makes the open fail when the name is already taken. With replace the name tried is the
  // working one, which carries the process id, so the target stays as it is until the rename.
  const int fd = ::open(working.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    throw std::runtime_error("cannot create " + working + ": " + std::strerror(errno) +
                             (errno == EEXIST && !replace ? " (--force replaces it)" : ""));
  }
  ::fchmod(fd, mode);  // whatever the umask
  const ssize_t written = ::write(fd, text.data(), text.size());
  // A short write counts as a failure. The fsync comes before the rename, so that the target's
  // name is not given to data the disk has not yet accepted.
  const bool ok = written == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // Kept now, because close and unlink below may change errno before the message is built.
  const int writeError = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(working.c_str());
    throw std::runtime_error("cannot write " + working + ": " + std::strerror(writeError));
  }
  if (replace) {
    std::error_code error;
    // Both names are in the same folder, so the rename is atomic: a reader opening the target
    // finds the old file or the new one, not a half-written one.
    fs::rename(working, path, error);
    if (error) {
      ::unlink(working.c_str());
      throw std::runtime_error("cannot replace " + path + ": " + error.message());
    }
  }
}

// The value of `name = "..."` on a line of a certificate, as zmq.auth reads it.
std::optional<std::string> Field(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // For a line of four spaces and public-key = "ab", start is 4 and equals is 15; the value
    // after it is trimmed from index 2 to 3, which leaves ab.
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, name.size(), name) != 0) continue;
    const std::size_t equals = line.find('=', start + name.size());
    if (equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    const std::size_t first = value.find_first_not_of(" \t'\"");
    const std::size_t last = value.find_last_not_of(" \t'\"\r");
    // Nothing but blanks and quotes is an empty value, not a missing field; DecodeKey refuses it
    // by its length.
    if (first == std::string::npos) return std::string();
    return value.substr(first, last - first + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<BinaryKey> DecodeKey(const std::string& z85) {
  // The length is checked before decoding because zmq_z85_decode writes 4 bytes for 5 characters
  // without knowing the room: 40 characters fill exactly the 32 bytes of the key.
  if (z85.size() != kZ85KeyLength) return std::nullopt;
  BinaryKey key{};
  if (zmq_z85_decode(key.data(), z85.c_str()) == nullptr) return std::nullopt;
  return key;
}

std::string EncodeKey(const BinaryKey& key) {
  // 32 bytes become 40 characters, and zmq_z85_encode adds a terminating zero, hence the one more.
  char text[kZ85KeyLength + 1] = {};
  zmq_z85_encode(text, key.data(), key.size());
  return text;
}

std::optional<KeyPair> GenerateKeyPair() {
  char publicKey[kZ85KeyLength + 1] = {};
  char secretKey[kZ85KeyLength + 1] = {};
  if (zmq_curve_keypair(publicKey, secretKey) != 0) return std::nullopt;
  return KeyPair{publicKey, secretKey};
}

void WriteCertificates(const std::string& base, const KeyPair& keys, bool replace) {
  // The secret file goes first: if it cannot be written, the exception leaves the .key file
  // untouched.
  WriteExclusive(base + ".key_secret", Certificate(keys, true), 0600, replace);
  WriteExclusive(base + ".key", Certificate(keys, false), 0644, replace);
}

std::optional<KeyPair> LoadCertificate(const std::string& path, bool needSecret, std::string& problem) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    problem = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text(std::istreambuf_iterator<char>(file), {});
  if (text.size() > 64 * 1024) {
    problem = path + " is not a key file (too long)";
    return std::nullopt;
  }
  KeyPair keys;
  std::optional<std::string> publicKey = Field(text, "public-key");
  if (!publicKey || !DecodeKey(*publicKey)) {
    problem = path + " holds no public key (a file of orvex keygen or zmq.auth has `public-key = \"...\"`)";
    return std::nullopt;
  }
  keys.publicKey = *publicKey;
  if (std::optional<std::string> secretKey = Field(text, "secret-key")) {
    // A secret key that is present must be valid even when the caller did not ask for one; only
    // its absence depends on needSecret.
    if (!DecodeKey(*secretKey)) {
      problem = path + " holds a secret key that is not 40 characters of Z85";
      return std::nullopt;
    }
    keys.secretKey = *secretKey;
  }
  if (needSecret && keys.secretKey.empty()) {
    problem = path + " holds no secret key: give the .key_secret file of orvex keygen";
    return std::nullopt;
  }
  return keys;
}

std::set<BinaryKey> LoadAllowedKeys(const std::string& folder, std::string& skipped) {
  namespace fs = std::filesystem;
  std::set<BinaryKey> keys;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    // The comparison takes the whole extension, so NAME.key_secret is passed over and secret keys
    // are not read here.
    if (entry->path().extension() != ".key") continue;
    std::string problem;
    if (std::optional<KeyPair> loaded = LoadCertificate(entry->path().string(), false, problem)) {
      // Dereferencing is allowed because LoadCertificate succeeds only after decoding this same
      // text. Two files with the same key leave one entry in the set.
      keys.insert(*DecodeKey(loaded->publicKey));
    } else {
      skipped += (skipped.empty() ? "" : "; ") + problem;
    }
  }
  return keys;
}

}  // namespace orvex::net
