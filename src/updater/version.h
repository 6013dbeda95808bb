#pragma once
// Release versions as the manifest and the application context write them: MAJOR.MINOR.PATCH with an optional
// pre-release part ("-beta.2") and build part ("+abc", ignored when comparing), an optional leading "v".
#include <optional>
#include <string>
#include <vector>

namespace quillmar::updater {

struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
};

std::optional<Version> parse_version(const std::string& text);

// <0, 0 or >0 as a is older than, the same as or newer than b (pre-releases come before their release).
int compare_versions(const Version& a, const Version& b);

}  // namespace quillmar::updater
