// CURVE keys as ZeroMQ certificates, the files pyzmq's zmq.auth writes and reads: NAME.key holds
// the public key, NAME.key_secret the public and the secret key, both in Z85 (40 characters).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace orvex::net {

struct KeyPair {
  std::string publicKey;  // Z85
  std::string secretKey;  // Z85; empty when only the public key is known
};

// A new key pair from libzmq (libsodium); empty when libzmq was built without CURVE.
std::optional<KeyPair> GenerateKeyPair();

// Writes BASE.key (mode 0644) and BASE.key_secret (mode 0600), each created exclusively and
// without following a link; an existing file is replaced only with `replace`. Throws
// std::runtime_error naming the file on failure.
void WriteCertificates(const std::string& base, const KeyPair& keys, bool replace);

// Reads a certificate; `needSecret` asks for the secret key too. Empty, with `problem` naming
// the file and what is wrong, when it is not a certificate with a valid key.
std::optional<KeyPair> LoadCertificate(const std::string& path, bool needSecret, std::string& problem);

// The public keys (32 bytes each) of every *.key file in `folder`. Files that are not
// certificates are skipped and named in `skipped`.
using BinaryKey = std::array<std::uint8_t, 32>;
std::set<BinaryKey> LoadAllowedKeys(const std::string& folder, std::string& skipped);

// A Z85 key as its 32 bytes.
std::optional<BinaryKey> DecodeKey(const std::string& z85);
std::string EncodeKey(const BinaryKey& key);

}  // namespace orvex::net
