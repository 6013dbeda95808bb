#pragma once
// Signatures in minisign's format (Ed25519 over the BLAKE2b-512 hash of the file, plus a global signature over
// the trusted comment), made and checked with libsodium. Only the public key is compiled into the program; the
// secret key lives with whoever makes releases.
#include <string>
#include <string_view>

#include "app/result.h"

namespace quillmar::updater::minisign {

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

struct SecretKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 64 bytes (libsodium's secret key: seed and public key)
};

struct KeyPair {
  PublicKey public_key;
  SecretKey secret_key;
};

// The public key file's text: "untrusted comment: ..." and the Base64 key line.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The application context's form: Base64 of the public key file's text.
Result<PublicKey> parse_public_key_base64(std::string_view base64_text);
std::string format_public_key(const PublicKey& key);

// Only unencrypted secret keys (as the project's key tool writes them).
Result<SecretKey> parse_secret_key(std::string_view file_text);
std::string format_secret_key(const SecretKey& key);

KeyPair generate_key_pair();

// The key id as minisign prints it (upper-case hex of the little-endian number).
std::string key_id_hex(const std::string& key_id);

// The signature file's four lines; the trusted comment must be one line.
std::string sign(const SecretKey& key, std::string_view data, const std::string& trusted_comment);

struct Verified {
  std::string trusted_comment;
};

// Checks `signature_text` (the signature file's text) over `data` with `key`. Each failure has its own text.
Result<Verified> verify(const PublicKey& key, std::string_view data, std::string_view signature_text);

std::string base64(std::string_view bytes);
Result<std::string> unbase64(std::string_view text);

}  // namespace quillmar::updater::minisign
