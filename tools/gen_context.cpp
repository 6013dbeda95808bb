// Build-time generator of the application context: reads config/app.json, config/capabilities/*.json and the web
// build, and writes
//   <out>/context.cpp         generate_context(): the configuration texts and the asset table
//   <out>/context_assets.bin  every file of the web build, Brotli-compressed, back to back
//
//   gen_context --config <config-dir> --out <dir> [--dist <web-dist-dir>] [--dev]
//
// Without the web build (npm run build in web/) it stops with a message that says so.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::cerr << "gen_context: " << message << std::endl;
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string content_type(const fs::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"}, {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".svg", "image/svg+xml"},    {".ico", "image/vnd.microsoft.icon"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"},     {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},       {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},       {".webmanifest", "application/manifest+json"}};
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string compress(const std::string& data) {
  // Text shrinks a lot at the highest quality; large binaries (images) hardly shrink and would only slow the
  // build down.
  int quality = data.size() <= 2 * 1024 * 1024 ? BROTLI_MAX_QUALITY : 5;
  size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
  if (out_size == 0) out_size = data.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    die("Brotli compression failed");
  out.resize(out_size);
  return out;
}

std::string script_hash(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// A C++ string literal of any bytes (octal escapes for everything but plain printable characters).
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path config_dir, out_dir, dist_override;
  bool dev = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--config" && i + 1 < argc) config_dir = argv[++i];
    else if (a == "--out" && i + 1 < argc) out_dir = argv[++i];
    else if (a == "--dist" && i + 1 < argc) dist_override = argv[++i];
    else if (a == "--dev") dev = true;
    else die("unknown argument " + a);
  }
  if (config_dir.empty() || out_dir.empty()) die("usage: gen_context --config <dir> --out <dir> [--dist <dir>] [--dev]");
  if (sodium_init() < 0) die("libsodium failed to initialise");

  std::string app_text = read_file(config_dir / "app.json");
  json app = json::parse(app_text, nullptr, false);
  if (app.is_discarded()) die((config_dir / "app.json").string() + " is not valid JSON");

  // Capabilities in force, each from config/capabilities/<identifier>.json.
  std::vector<std::string> capability_texts;
  for (const auto& id : app["app"]["security"].value("capabilities", json::array())) {
    fs::path file = config_dir / "capabilities" / (id.get<std::string>() + ".json");
    std::string text = read_file(file);
    if (json::parse(text, nullptr, false).is_discarded()) die(file.string() + " is not valid JSON");
    capability_texts.push_back(text);
  }

  fs::path dist = dist_override.empty() ? config_dir / app["build"].value("frontendDist", "../web/dist") : dist_override;
  if (!fs::is_directory(dist) || !fs::exists(dist / "index.html"))
    die("the web build was not found at " + fs::weakly_canonical(dist).string() +
        " (no index.html). Build the web interface first: `npm run build` in web/ (scripts/build.sh does it).");

  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  // The build runs this every time: when neither the inputs nor this tool changed, nothing is written, so
  // nothing is compiled again.
  std::ostringstream fp;
  fp << fs::last_write_time(fs::canonical("/proc/self/exe")).time_since_epoch().count() << "\n" << dev << "\n"
     << app_text;
  for (const auto& t : capability_texts) fp << t;
  for (const auto& f : files)
    fp << fs::relative(f, dist).generic_string() << " " << fs::file_size(f) << " "
       << fs::last_write_time(f).time_since_epoch().count() << "\n";
  fs::create_directories(out_dir);
  const fs::path stamp = out_dir / "context.fingerprint";
  if (fs::exists(out_dir / "context.cpp") && fs::exists(out_dir / "context_assets.bin") && fs::exists(stamp) &&
      read_file(stamp) == fp.str()) {
    return 0;
  }
  std::ofstream blob(out_dir / "context_assets.bin.new", std::ios::binary | std::ios::trunc);
  std::ostringstream table;
  std::vector<std::string> hashes;
  size_t offset = 0;
  for (const auto& file : files) {
    std::string data = read_file(file);
    std::string packed = compress(data);
    std::string key = "/" + fs::relative(file, dist).generic_string();
    blob.write(packed.data(), static_cast<std::streamsize>(packed.size()));
    table << "  a.push_back(Asset{" << literal(key) << ", quillmar_context_blob + " << offset << ", " << packed.size()
          << ", " << data.size() << ", " << literal(content_type(file)) << "});\n";
    offset += packed.size();
    std::string ext = file.extension().string();
    if (ext == ".js" || ext == ".mjs") hashes.push_back(script_hash(data));
  }
  blob.close();
  if (!blob) die("cannot write " + (out_dir / "context_assets.bin").string());

  std::ofstream cpp(out_dir / "context.cpp.new", std::ios::trunc);
  cpp << "// Generated by tools/gen_context from config/ and the web build. Do not edit.\n"
      << "#include <cstdint>\n#include \"app/context.h\"\n#include \"app/context_config.h\"\n\n"
      << "extern \"C\" const std::uint8_t quillmar_context_blob[];\n"
      << "asm(\".section .rodata\\n.balign 16\\n.global quillmar_context_blob\\nquillmar_context_blob:\\n.incbin \\\""
      << fs::absolute(out_dir / "context_assets.bin").string() << "\\\"\\n.byte 0\\n.previous\\n\");\n\n"
      << "namespace quillmar::app {\n\n"
      << "AppContext generate_context() {\n"
      << "  static const char app_json[] = " << literal(app_text) << ";\n"
      << "  std::vector<std::string> capabilities;\n";
  for (const auto& text : capability_texts) cpp << "  capabilities.push_back(" << literal(text) << ");\n";
  cpp << "  std::vector<Asset> a;\n" << table.str() << "  std::vector<std::string> hashes;\n";
  for (const auto& h : hashes) cpp << "  hashes.push_back(" << literal(h) << ");\n";
  cpp << "  return context_from_config(app_json, capabilities, std::move(a), std::move(hashes), "
      << (dev ? "true" : "false") << ");\n}\n\n}  // namespace quillmar::app\n";
  cpp.close();
  if (!cpp) die("cannot write " + (out_dir / "context.cpp").string());
  // Replace an output only when it changed.
  for (const char* name : {"context_assets.bin", "context.cpp"}) {
    fs::path fresh = out_dir / (std::string(name) + ".new"), old = out_dir / name;
    if (fs::exists(old) && read_file(old) == read_file(fresh)) fs::remove(fresh);
    else fs::rename(fresh, old);
  }
  std::ofstream(stamp, std::ios::trunc) << fp.str();
  std::cout << "gen_context: " << files.size() << " files, " << offset << " stored bytes" << std::endl;
  return 0;
}
