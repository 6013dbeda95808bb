/*
 * Keeps the updater's state between commands behind one mutex: the last found Update, the
 * VerifiedPackage for it, and the last Installed result. The mutex is held only for short reads
 * and writes. The network and disk work of check, download and install runs without it. A separate
 * busy flag, taken through Busy, lets only one download or install run at a time. check refuses to
 * start while that flag is set. The state advances from finding to kept package to installed.
 */
#include "updater/service.h"

#include <cstdio>

namespace quillmar::updater {

// `taken` records whether this guard set the flag. Only then does the destructor clear it, so a
// refused second caller never clears the first caller's flag.
struct UpdaterService::Busy {
  UpdaterService& s;
  bool taken = false;
  explicit Busy(UpdaterService& service) : s(service) {
    std::lock_guard lock(s.mu_);
    if (!s.busy_) taken = s.busy_ = true;
  }
  ~Busy() {
    if (!taken) return;
    std::lock_guard lock(s.mu_);
    s.busy_ = false;
  }
};

UpdaterService::UpdaterService(Settings settings, std::shared_ptr<https::Fetcher> fetcher)
    : settings_(std::move(settings)), fetcher_(std::move(fetcher)) {}

Result<nlohmann::json> UpdaterService::check() {
  {
    std::lock_guard lock(mu_);
    if (busy_) return Error{"An update is being downloaded or installed"};
  }
  auto answer = updater::check(*fetcher_, settings_);
  std::lock_guard lock(mu_);
  // A failed or empty check clears both the finding and the kept package. A later download or
  // install then cannot act on a release the server no longer offers.
  if (!answer || !answer->update) {
    found_.reset();
    package_.reset();
    if (answer) std::fprintf(stderr, "[updater] no update: %s\n", answer->note.c_str());
    if (!answer) return answer.error();
    return nlohmann::json(nullptr);
  }
  // A kept package survives a check only while the same version and URL are found. A re-check that
  // finds 2.1.0 at a new URL drops the package fetched from the old one.
  if (!found_ || found_->version != answer->update->version || found_->url != answer->update->url) package_.reset();
  found_ = answer->update;
  return found_->to_json(settings_.current_version);
}

namespace {
// An absent expectation matches any found version.
Result<void> same_version(const std::optional<std::string>& expected, const std::string& found) {
  if (expected && *expected != found)
    return Error{"The update " + *expected + " is not the one the last check found (" + found + "): check again"};
  return {};
}
}  // namespace

Result<void> UpdaterService::download(const OnDownloadEvent& on_event, const std::optional<std::string>& expected_version) {
  Busy busy(*this);
  if (!busy.taken) return Error{"An update is already being downloaded or installed"};
  std::optional<Update> update;
  {
    std::lock_guard lock(mu_);
    update = found_;
    if (update)
      if (auto same = same_version(expected_version, update->version); !same) return same.error();
    // A kept package of the same version is reused, so a repeated download or download_and_install
    // fetches nothing.
    if (update && package_ && package_->version == update->version) return {};  // already downloaded and checked
  }
  if (!update) return Error{"No update to download: check for updates first"};
  // The lock is released during the fetch. The result is stored afterwards and replaces any older
  // package.
  auto package = updater::download(*fetcher_, settings_, *update, on_event);
  if (!package) return package.error();
  std::lock_guard lock(mu_);
  package_ = std::move(package).value();
  return {};
}

Result<Installed> UpdaterService::install(const std::optional<std::string>& expected_version) {
  Busy busy(*this);
  if (!busy.taken) return Error{"An update is already being downloaded or installed"};
  std::optional<VerifiedPackage> package;
  {
    std::lock_guard lock(mu_);
    if (installed_) return *installed_;  // a second press of the button: the folders are already swapped
    package = package_;
    if (package)
      if (auto same = same_version(expected_version, package->version); !same) return same.error();
  }
  if (!package) return Error{"No update has been downloaded: download it first"};
  auto done = updater::install(settings_, *package);
  if (!done) return done.error();
  std::lock_guard lock(mu_);
  installed_ = *done;
  // The package is dropped once installed. From then on installed_ answers every later install
  // call.
  package_.reset();
  return *done;
}

std::optional<Installed> UpdaterService::installed() const {
  std::lock_guard lock(mu_);
  return installed_;
}

}  // namespace quillmar::updater
