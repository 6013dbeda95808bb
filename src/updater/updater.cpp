/*
 * Implements the update steps the service calls in order. check reads the manifest and compares
 * its version with the running one. download fetches the package and verifies its minisign
 * signature and the version named in the signed comment. install unpacks the verified bytes into a
 * hidden staging folder beside the install folder and swaps the two by rename. Afterwards finish
 * removes the old folder, or roll_back restores it. download repeats the version comparison, so an
 * older Update built elsewhere is still refused.
 */
#include "updater/updater.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/package.h"
#include "updater/version.h"

namespace quillmar::updater {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

Error refused(const std::string& why) { return Error{"Update refused: " + why}; }

bool is_https(const std::string& url) { return url.rfind("https://", 0) == 0 && url.size() > 8; }

// The trusted comment's tab-separated "key:value" fields; the release tool writes "version:" among them.
std::optional<std::string> comment_field(const std::string& comment, const std::string& key) {
  // Splits on tabs, and the first matching field wins. For "timestamp:1\tversion:2.1.0" with key
  // "version", the second field matches and "2.1.0" is returned. The loop runs while pos <= size
  // so a final empty field is still tested.
  size_t pos = 0;
  while (pos <= comment.size()) {
    size_t end = comment.find('\t', pos);
    if (end == std::string::npos) end = comment.size();
    std::string field = comment.substr(pos, end - pos);
    if (field.rfind(key + ":", 0) == 0) return field.substr(key.size() + 1);
    pos = end + 1;
  }
  return std::nullopt;
}

// Gives <0, 0 or >0 as the release is older, equal or newer. A version that does not parse is an
// error, not "not newer".
Result<int> compare_to_running(const std::string& version, const std::string& running) {
  auto v = parse_version(version);
  if (!v) return Error{"the release version \"" + version + "\" is not a version number"};
  auto r = parse_version(running);
  if (!r) return Error{"the running version \"" + running + "\" is not a version number"};
  return compare_versions(*v, *r);
}

}  // namespace

json Update::to_json(const std::string& current_version) const {
  // An empty date goes to the page as null, not as an empty string.
  return json{{"version", version}, {"currentVersion", current_version}, {"date", date.empty() ? json() : json(date)},
              {"body", notes}};
}

json DownloadEvent::to_json() const {
  switch (kind) {
    case DownloadEventKind::Started:
      return json{{"event", "Started"},
                  {"data", {{"contentLength", content_length ? json(*content_length) : json()}}}};
    case DownloadEventKind::Progress:
      return json{{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
    case DownloadEventKind::Finished:
      break;
  }
  return json{{"event", "Finished"}};
}

Result<Update> parse_manifest(const std::string& text, const std::string& platform) {
  // Parses without exceptions. A malformed document comes back discarded and is refused.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error{"the update manifest is not valid JSON"};
  Update u;
  // Missing and non-string values both read as an empty string, so the checks below treat them
  // alike.
  auto str = [&](const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  u.version = str(doc, "version");
  if (u.version.empty()) return Error{"the update manifest names no version"};
  u.notes = str(doc, "notes");
  u.date = str(doc, "pub_date");
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(platform) ||
      !(*platforms)[platform].is_object())
    return Error{"the update manifest has no package for " + platform};
  const json& entry = (*platforms)[platform];
  u.url = str(entry, "url");
  // An empty signature is accepted here. download is the step that refuses it.
  u.signature = str(entry, "signature");
  if (u.url.empty()) return Error{"the update manifest has no package address for " + platform};
  return u;
}

Result<CheckAnswer> check(https::Fetcher& fetcher, const Settings& settings) {
  if (!is_https(settings.endpoint)) return Error{"the update address is not HTTPS: " + settings.endpoint};
  auto got = fetcher.get(settings.endpoint, kMaxManifestBytes, {});
  if (!got) return Error{"Could not fetch the update manifest: " + got.message()};
  if (got->status == 404) return CheckAnswer{std::nullopt, "the update manifest was not found (404): no release published"};
  if (got->status != 200)
    return Error{"Could not fetch the update manifest: the server answered " + std::to_string(got->status)};
  auto update = parse_manifest(got->body, settings.platform);
  if (!update) return update.error();
  auto newer = compare_to_running(update->version, settings.current_version);
  if (!newer) return newer.error();
  // Equal or older means nothing newer. Running 2.1.0 against a manifest of 2.1.0-rc.1 gives -1
  // and no update.
  if (*newer <= 0)
    return CheckAnswer{std::nullopt, "the latest release " + update->version + " is not newer than " +
                                         settings.current_version};
  return CheckAnswer{std::move(update).value(), ""};
}

Result<VerifiedPackage> download(https::Fetcher& fetcher, const Settings& settings, const Update& update,
                                 const OnDownloadEvent& on_event) {
  auto newer = compare_to_running(update.version, settings.current_version);
  if (!newer) return refused(newer.message());
  if (*newer <= 0)
    return refused("version " + update.version + " is not newer than the running version " + settings.current_version);
  if (!is_https(update.url)) return refused("the package address is not HTTPS: " + update.url);
  if (update.signature.empty()) return refused("the package has no signature");
  // Decoding before fetching makes a malformed signature a refusal before any bytes are
  // downloaded.
  auto signature_text = minisign::unbase64(update.signature);
  if (!signature_text) return refused("the package signature is not valid Base64");

  https::FetchCallbacks callbacks;
  // Each callback tests on_event first, so an empty function simply receives no events.
  callbacks.on_start = [&](std::optional<std::uint64_t> length) {
    if (on_event) on_event({DownloadEventKind::Started, length, 0});
  };
  callbacks.on_chunk = [&](std::size_t n) {
    if (on_event) on_event({DownloadEventKind::Progress, std::nullopt, n});
  };
  // The body is capped at kMaxPackageBytes (1 GiB) and is held whole in memory for verification.
  auto got = fetcher.get(update.url, kMaxPackageBytes, callbacks);
  if (!got) return Error{"Could not download the update: " + got.message()};
  if (got->status != 200)
    return Error{"Could not download the update: the server answered " + std::to_string(got->status)};

  // Once the bytes and the signed comment verify, the signed version is compared with the
  // manifest's. A genuine older package announced under a newer version is therefore refused.
  auto verified = minisign::verify(settings.key, got->body, *signature_text);
  if (!verified) return refused(verified.message());
  auto signed_version = comment_field(verified->trusted_comment, "version");
  if (!signed_version) return refused("the signature does not name a version");
  if (*signed_version != update.version)
    return refused("the package is signed as version " + *signed_version + ", the manifest announces " +
                   update.version);
  // Finished is sent only after every check has passed.
  if (on_event) on_event({DownloadEventKind::Finished, std::nullopt, 0});
  return VerifiedPackage{update.version, std::move(got->body)};
}

Result<Installed> install(const Settings& settings, const VerifiedPackage& package) {
  // lexically_normal keeps a trailing separator, so "/opt/quillmar/" stays as it is with an empty
  // filename. The separator is stripped to get the folder's own name.
  fs::path dir = settings.install_dir.lexically_normal();
  if (dir.has_filename() == false) dir = dir.parent_path();
  fs::path parent = dir.parent_path();
  std::string name = dir.filename().string();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Error{"Cannot install the update: the install folder " + dir.string() + " is missing"};
  // The swap renames the install folder inside its parent, so both must be writable.
  if (::access(parent.c_str(), W_OK) != 0 || ::access(dir.c_str(), W_OK) != 0)
    return Error{"Cannot install the update: the install folder " + dir.string() +
                 " is not writable (install it where your user can write, or update it as its owner)"};

  // mkdtemp replaces the six X's with a unique suffix. The staging folder shares the install
  // folder's parent, so the swap is a rename within one folder.
  std::string pattern = (parent / ("." + name + ".update-XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return Error{"Cannot install the update: cannot create a staging folder in " + parent.string()};
  fs::path staging = pattern;
  // From here every failure removes the staging folder. Until the first rename the install folder
  // is untouched.
  auto fail = [&](const std::string& why) -> Result<Installed> {
    fs::remove_all(staging, ec);
    return Error{"Cannot install the update: " + why};
  };
  if (auto r = unpack_package(package.bytes, staging); !r) return fail(r.message());
  fs::path exe = staging / kExecutableName;
  // The executable must sit at the package's top level and is checked before any rename.
  if (!fs::is_regular_file(exe, ec) || ::access(exe.c_str(), X_OK) != 0)
    return fail(std::string("the package holds no executable ") + kExecutableName);
  ::chmod(staging.c_str(), 0755);  // mkdtemp made it private; the install folder is not

  fs::path old_dir = parent / (name + ".old");
  // A leftover of an earlier update whose new program has since run.
  fs::remove_all(old_dir, ec);
  // If the second rename fails, the old folder is renamed back before the staging folder is
  // removed.
  if (fs::rename(dir, old_dir, ec); ec) return fail("cannot move the install folder aside: " + ec.message());
  if (fs::rename(staging, dir, ec); ec) {
    std::string why = ec.message();
    std::error_code back;
    fs::rename(old_dir, dir, back);
    return fail("cannot move the new version into place: " + why);
  }
  return Installed{dir, old_dir};
}

// The new version is moved aside first because rename cannot replace a non-empty folder.
// /opt/quillmar becomes /opt/quillmar.failed, then /opt/quillmar.old becomes /opt/quillmar, and
// the failed copy is deleted last.
Result<void> roll_back(const Installed& installed) {
  std::error_code ec;
  fs::path failed = installed.install_dir;
  failed += ".failed";
  // A `.failed` left by an earlier roll back is cleared first, so the rename has a free name.
  fs::remove_all(failed, ec);
  if (fs::rename(installed.install_dir, failed, ec); ec)
    return Error{"cannot move the failed version aside: " + ec.message()};
  if (fs::rename(installed.old_dir, installed.install_dir, ec); ec)
    return Error{"cannot put the previous version back: " + ec.message()};
  fs::remove_all(failed, ec);
  return {};
}

// Errors are ignored. A leftover `.old` folder is cleared by the next install before its swap.
void finish(const Installed& installed) {
  std::error_code ec;
  fs::remove_all(installed.old_dir, ec);
}

}  // namespace quillmar::updater
