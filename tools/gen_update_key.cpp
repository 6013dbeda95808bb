// Makes the update-signing key pair once, in minisign's format: writes the secret key (unencrypted) to the given
// path, which must lie outside the repository, and prints the public key file's two lines and the Base64 text of
// them that config/app.json carries as the updater's `pubkey`.
//
//   gen_update_key <secret-key-path>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string b64(const unsigned char* data, size_t len) {
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string hex_id(const unsigned char* id) {
  // minisign prints the little-endian 64-bit key id as upper-case hex
  char buf[17];
  for (int i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, 3, "%02X", id[7 - i]);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen_update_key <secret-key-path>\n");
    return 2;
  }
  if (sodium_init() < 0) return 1;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], id[8];
  crypto_sign_keypair(pk, sk);
  randombytes_buf(id, sizeof id);

  // Public key: "Ed" || key id || public key.
  unsigned char pub[2 + 8 + 32];
  pub[0] = 'E';
  pub[1] = 'd';
  std::copy(id, id + 8, pub + 2);
  std::copy(pk, pk + 32, pub + 10);
  std::string pub_text = "untrusted comment: minisign public key " + hex_id(id) + "\n" + b64(pub, sizeof pub) + "\n";

  // Secret key, unencrypted: "Ed" "\0\0" "B2" || salt(32) || opslimit(8) || memlimit(8) || id || sk || checksum.
  unsigned char sec[2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32] = {0};
  size_t o = 0;
  sec[o++] = 'E';
  sec[o++] = 'd';
  o += 2;  // kdf "\0\0": not encrypted
  sec[o++] = 'B';
  sec[o++] = '2';
  o += 32 + 8 + 8;
  std::copy(id, id + 8, sec + o);
  std::copy(sk, sk + 64, sec + o + 8);
  unsigned char chk_in[2 + 8 + 64];
  chk_in[0] = 'E';
  chk_in[1] = 'd';
  std::copy(id, id + 8, chk_in + 2);
  std::copy(sk, sk + 64, chk_in + 10);
  crypto_generichash(sec + o + 72, 32, chk_in, sizeof chk_in, nullptr, 0);
  std::ofstream out(argv[1], std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  out << "untrusted comment: minisign encrypted secret key\n" << b64(sec, sizeof sec) << "\n";
  out.close();
  sodium_memzero(sk, sizeof sk);

  std::printf("%s", pub_text.c_str());
  std::printf("pubkey: %s\n", b64(reinterpret_cast<const unsigned char*>(pub_text.data()), pub_text.size()).c_str());
  return 0;
}
