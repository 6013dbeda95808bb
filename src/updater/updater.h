#pragma once
// The update flow behind the updater plug-in: read the release manifest, fetch the package with progress, check its
// signature with the compiled-in key and its signed version before anything is unpacked, then unpack beside the
// install folder and swap the folders by rename, keeping the old one until the new program has started.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/result.h"
#include "platform/https_fetch.h"
#include "updater/minisign.h"

namespace quillmar::updater {

inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::size_t kMaxPackageBytes = 1ull << 30;
inline constexpr const char* kPlatform = "linux-x86_64";
inline constexpr const char* kExecutableName = "quillmar";

struct Settings {
  std::string endpoint;  // the manifest's HTTPS address
  minisign::PublicKey key;
  std::string current_version;
  std::filesystem::path install_dir;  // the folder that holds the running program
  std::string platform = kPlatform;
};

// One release as the manifest announces it, for this platform.
struct Update {
  std::string version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;  // Base64 of the signature file's text
  nlohmann::json to_json(const std::string& current_version) const;
};

// The manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url", "signature"}}}.
Result<Update> parse_manifest(const std::string& text, const std::string& platform);

struct CheckAnswer {
  std::optional<Update> update;  // none: nothing newer
  std::string note;              // why there is nothing newer, for the log
};

// A 404 of the manifest means no release has been published for anyone: nothing newer, not a failure.
Result<CheckAnswer> check(https::Fetcher& fetcher, const Settings& settings);

enum class DownloadEventKind { Started, Progress, Finished };
struct DownloadEvent {
  DownloadEventKind kind;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress
  nlohmann::json to_json() const;
};
using OnDownloadEvent = std::function<void(const DownloadEvent&)>;

// A package whose signature and signed version have been checked.
struct VerifiedPackage {
  std::string version;
  std::string bytes;
};

// Refusals (each before anything is unpacked): a version at or below the running one, an http address, a missing
// or malformed signature, another key, a package that does not match its signature (damaged, cut short,
// altered), an altered trusted comment, a signed version other than the manifest's.
Result<VerifiedPackage> download(https::Fetcher& fetcher, const Settings& settings, const Update& update,
                                 const OnDownloadEvent& on_event);

// Where a swap left the folders; the old one stays until the new program has started.
struct Installed {
  std::filesystem::path install_dir;
  std::filesystem::path old_dir;
  std::filesystem::path executable() const { return install_dir / kExecutableName; }
};

// Unpacks into a staging folder beside the install folder, then swaps by rename. Any failure leaves the install
// folder as it was and removes the staging folder.
Result<Installed> install(const Settings& settings, const VerifiedPackage& package);

// The new program did not start: put the old folder back.
Result<void> roll_back(const Installed& installed);
// The new program runs: the old folder can go.
void finish(const Installed& installed);

}  // namespace quillmar::updater
