// Makes a release: packs an install folder, signs the package with the release key and writes the manifest the
// updater reads. The secret key is given on the command line as a file path and never stored in the repository.
//
//   quillmar-release --install-dir DIR --version X.Y.Z --secret-key FILE --base-url https://host/path
//                    --out OUT [--notes FILE] [--date 2026-12-13T10:00:00Z]
//
// Writes OUT/quillmar-X.Y.Z-linux-x86_64.tar.gz and OUT/latest.json (the package's address is BASE-URL/<name>).
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "updater/minisign.h"
#include "updater/package.h"
#include "updater/updater.h"
#include "updater/version.h"

namespace fs = std::filesystem;
using namespace quillmar::updater;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "quillmar-release: %s\n", why.c_str());
  return 1;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string now_iso() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if (argc % 2 == 0) return fail("options come in pairs (--name value)");
  for (const char* need : {"--install-dir", "--version", "--secret-key", "--base-url", "--out"})
    if (!opt.count(need)) return fail(std::string("missing ") + need);

  std::string version = opt["--version"];
  if (!parse_version(version)) return fail("not a version number: " + version);
  std::string base = opt["--base-url"];
  if (base.rfind("https://", 0) != 0) return fail("the base address must be HTTPS (the updater refuses anything else)");
  while (!base.empty() && base.back() == '/') base.pop_back();
  fs::path install = opt["--install-dir"];
  if (!fs::is_regular_file(install / kExecutableName)) return fail("the install folder has no " + std::string(kExecutableName));

  auto key = minisign::parse_secret_key(read_all(opt["--secret-key"]));
  if (!key) return fail(key.message());
  auto package = pack_folder(install);
  if (!package) return fail(package.message());

  std::string name = "quillmar-" + version + "-" + kPlatform + ".tar.gz";
  std::string trusted = "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:" + name + "\tversion:" + version;
  std::string signature = minisign::sign(*key, *package, trusted);
  // Check the result with the public half of the key, as the updater will.
  minisign::PublicKey pub{key->key_id, key->key.substr(32)};
  if (auto ok = minisign::verify(pub, *package, signature); !ok) return fail("the new signature does not verify: " + ok.message());

  fs::path out = opt["--out"];
  std::error_code ec;
  fs::create_directories(out, ec);
  std::ofstream(out / name, std::ios::binary | std::ios::trunc) << *package;
  std::ofstream(out / (name + ".minisig"), std::ios::binary | std::ios::trunc) << signature;
  nlohmann::json manifest = {
      {"version", version},
      {"notes", opt.count("--notes") ? read_all(opt["--notes"]) : std::string()},
      {"pub_date", opt.count("--date") ? opt["--date"] : now_iso()},
      {"platforms", {{kPlatform, {{"url", base + "/" + name}, {"signature", minisign::base64(signature)}}}}}};
  std::ofstream(out / "latest.json", std::ios::trunc) << manifest.dump(2) << "\n";
  if (!fs::is_regular_file(out / "latest.json")) return fail("cannot write into " + out.string());
  std::printf("%s\n%s\n", (out / name).c_str(), (out / "latest.json").c_str());
  return 0;
}
