#pragma once
// What the updater plug-in keeps between its commands: the release the last check found, the package downloaded
// and checked for it, and where the last install left the folders (for the relaunch). Calls may come from
// several worker threads; one download or install runs at a time.
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "updater/updater.h"

namespace quillmar::updater {

class UpdaterService {
 public:
  UpdaterService(Settings settings, std::shared_ptr<https::Fetcher> fetcher);

  // The update's description for the page, or null when there is nothing newer (the reason goes to the log).
  // A check that finds nothing or fails forgets the earlier finding and its package.
  Result<nlohmann::json> check();
  // Downloads and checks the found release's package and keeps it for install(). `expected_version`, when the
  // page names one, must be the version the last check found (a page must not install what it never showed).
  Result<void> download(const OnDownloadEvent& on_event, const std::optional<std::string>& expected_version = {});
  // Installs the kept package; the old folder stays until the new program has started.
  Result<Installed> install(const std::optional<std::string>& expected_version = {});

  std::optional<Installed> installed() const;
  const Settings& settings() const { return settings_; }

 private:
  // Holds the busy flag for one download or install.
  struct Busy;

  Settings settings_;
  std::shared_ptr<https::Fetcher> fetcher_;
  mutable std::mutex mu_;
  bool busy_ = false;
  std::optional<Update> found_;
  std::optional<VerifiedPackage> package_;
  std::optional<Installed> installed_;
};

}  // namespace quillmar::updater
