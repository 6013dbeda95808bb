/*
 * Reads and writes minisign key and signature files with libsodium. Each file is a comment line
 * followed by a Base64 line of fixed-layout bytes, and the parsers check exact length and the
 * two-letter algorithm tag before slicing out the key id and key. `sign` and `verify` mirror each
 * other: a signature over the file's BLAKE2b-512 hash, then a global signature over that signature
 * followed by the trusted comment. libsodium is started lazily, once, through `sodium_ready`.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <vector>

namespace quillmar::updater::minisign {
namespace {

constexpr size_t kIdBytes = 8;
constexpr size_t kSigBytes = crypto_sign_BYTES;

bool sodium_ready() {
  // The static is initialised once on first call; sodium_init answers 0 or 1 when the library is
  // usable and -1 on failure, and later calls reuse that first outcome.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Splits on LF and drops one trailing CR per line; a final newline adds no empty line, so
// "a\r\nb\n" gives ["a", "b"] while "a\n\nb" gives ["a", "", "b"].
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Unkeyed BLAKE2b of the requested length: 32 bytes for secret-key checksums, 64
// (crypto_generichash_BYTES_MAX) for the file hash that `ED` signatures cover.
std::string blake2b(std::string_view data, size_t out_len) {
  std::string out(out_len, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out_len, u8(data), data.size(), nullptr, 0);
  return out;
}

}  // namespace

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), u8(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the
  // last byte is dropped to leave only the text.
  out.resize(out.size() - 1);
  return out;
}

Result<std::string> unbase64(std::string_view text) {
  if (!sodium_ready()) return Error{"the signature library could not start"};
  // Four characters decode to at most three bytes, and the extra 3 cover lengths not divisible by
  // 4; for example 56 characters get 45 bytes of room, and `len` then gives the true length.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // CR and LF inside the text are skipped, and `end` must reach the end of the text, so trailing
  // characters that are not Base64 fail instead of being ignored.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return Error{"not valid Base64"};
  out.resize(len);
  return out;
}

std::string key_id_hex(const std::string& key_id) {
  std::string out;
  char buf[3];
  // Bytes are read from last to first, so the little-endian id prints most significant byte first:
  // bytes 01 02 ... 08 print as 0807060504030201.
  for (size_t i = key_id.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(key_id[i]));
    out += buf;
  }
  return out;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  // Only the first two lines are looked at: a line starting with `untrusted comment:`, then the
  // key line.
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0) return Error{"not a minisign public key"};
  auto raw = unbase64(lines[1]);
  // The key line must decode to 2 + 8 + 32 = 42 bytes: the `Ed` tag, the key id and the Ed25519
  // public key.
  if (!raw || raw->size() != 2 + kIdBytes + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
    return Error{"not an Ed25519 minisign public key"};
  return PublicKey{raw->substr(2, kIdBytes), raw->substr(2 + kIdBytes)};
}

Result<PublicKey> parse_public_key_base64(std::string_view base64_text) {
  auto text = unbase64(base64_text);
  if (!text) return Error{"the public key is not valid Base64"};
  return parse_public_key(*text);
}

std::string format_public_key(const PublicKey& key) {
  return "untrusted comment: minisign public key " + key_id_hex(key.key_id) + "\n" + base64("Ed" + key.key_id + key.key) +
         "\n";
}

// Secret key layout: "Ed" kdf(2) "B2" salt(32) opslimit(8) memlimit(8) || key id(8) secret key(64) checksum(32),
// the checksum being BLAKE2b-256 of "Ed" || key id || secret key. kdf "\0\0" means not encrypted.
Result<SecretKey> parse_secret_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0) return Error{"not a minisign secret key"};
  auto raw = unbase64(lines[1]);
  // kHead is 2 + 2 + 2 + 32 + 8 + 8 = 54 bytes, so a whole key decodes to 54 + 8 + 64 + 32 = 158
  // bytes.
  constexpr size_t kHead = 2 + 2 + 2 + 32 + 8 + 8;
  if (!raw || raw->size() != kHead + kIdBytes + crypto_sign_SECRETKEYBYTES + 32 || raw->substr(0, 2) != "Ed")
    return Error{"not an Ed25519 minisign secret key"};
  if (raw->substr(2, 2) != std::string(2, '\0'))
    return Error{"the secret key is encrypted; give an unencrypted key (made with the project's key tool)"};
  SecretKey key{raw->substr(kHead, kIdBytes), raw->substr(kHead + kIdBytes, crypto_sign_SECRETKEYBYTES)};
  auto checksum = raw->substr(kHead + kIdBytes + crypto_sign_SECRETKEYBYTES);
  // The checksum is recomputed over the tag, id and key just sliced out; any mismatch in those 72
  // bytes rejects the key.
  if (blake2b("Ed" + key.key_id + key.key, 32) != checksum) return Error{"the secret key's checksum does not match"};
  return key;
}

std::string format_secret_key(const SecretKey& key) {
  std::string raw = "Ed";
  raw += std::string(2, '\0');
  raw += "B2";
  // Kdf, salt and limits are left all zero, which is the form `parse_secret_key` accepts as
  // unencrypted, so the output parses back to the same key.
  raw += std::string(32 + 8 + 8, '\0');
  raw += key.key_id + key.key + blake2b("Ed" + key.key_id + key.key, 32);
  return "untrusted comment: minisign encrypted secret key\n" + base64(raw) + "\n";
}

KeyPair generate_key_pair() {
  sodium_ready();
  std::string pk(crypto_sign_PUBLICKEYBYTES, '\0'), sk(crypto_sign_SECRETKEYBYTES, '\0'), id(kIdBytes, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()));
  // The key id is 8 random bytes, independent of the key material.
  randombytes_buf(id.data(), id.size());
  return KeyPair{PublicKey{id, pk}, SecretKey{id, sk}};
}

std::string sign(const SecretKey& key, std::string_view data, const std::string& trusted_comment) {
  sodium_ready();
  auto sig_with = [&](std::string_view message) {
    std::string sig(kSigBytes, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, u8(message), message.size(),
                         u8(key.key));
    return sig;
  };
  // The first signature covers the 64-byte BLAKE2b hash of the data, which the `ED` tag below
  // announces; the second covers that signature followed by the trusted comment, tying the comment
  // to this signature.
  std::string sig = sig_with(blake2b(data, crypto_generichash_BYTES_MAX));
  std::string global = sig_with(sig + trusted_comment);
  return "untrusted comment: signature from quillmar release key\n" + base64("ED" + key.key_id + sig) +
         "\ntrusted comment: " + trusted_comment + "\n" + base64(global) + "\n";
}

Result<Verified> verify(const PublicKey& key, std::string_view data, std::string_view signature_text) {
  if (!sodium_ready()) return Error{"the signature library could not start"};
  auto lines = lines_of(signature_text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // At least four lines are needed: untrusted comment, signature, trusted comment, global
  // signature.
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return Error{"the signature is not a minisign signature"};
  auto raw = unbase64(lines[1]);
  // The signature line must decode to 2 + 8 + 64 = 74 bytes: the tag, the key id and the Ed25519
  // signature.
  if (!raw || raw->size() != 2 + kIdBytes + kSigBytes) return Error{"the signature is not a minisign signature"};
  std::string alg = raw->substr(0, 2), id = raw->substr(2, kIdBytes), sig = raw->substr(2 + kIdBytes);
  if (alg != "ED" && alg != "Ed") return Error{"the signature uses an unknown algorithm"};
  // The id is compared before any cryptographic check, so a package signed with another key gets
  // its own message naming both ids.
  if (id != key.key_id)
    return Error{"the package is signed with another key (" + key_id_hex(id) + ", expected " + key_id_hex(key.key_id) +
                 ")"};
  // "ED" signs the BLAKE2b-512 hash of the file; the older "Ed" the file itself.
  std::string hashed = alg == "ED" ? blake2b(data, crypto_generichash_BYTES_MAX) : std::string();
  std::string_view message = alg == "ED" ? std::string_view(hashed) : data;
  if (crypto_sign_verify_detached(u8(sig), u8(message), message.size(), u8(key.key)) != 0)
    return Error{"the signature does not match the package (it is damaged, cut short or altered)"};
  // Everything after the prefix on the third line is the trusted comment; the global check below
  // covers exactly these bytes, so any edit to that line fails.
  std::string trusted(lines[2].substr(kTrusted.size()));
  auto global = unbase64(lines[3]);
  std::string signed_comment = sig + trusted;
  if (!global || global->size() != kSigBytes ||
      crypto_sign_verify_detached(u8(*global), u8(signed_comment), signed_comment.size(), u8(key.key)) != 0)
    return Error{"the signature's trusted comment has been altered"};
  return Verified{trusted};
}

}  // namespace quillmar::updater::minisign
