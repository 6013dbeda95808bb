#pragma once
// Starting the new version after an install. The old program starts the new executable and waits until it
// reports that it has started; only then does the old folder go. A new program that cannot start (missing,
// crashing, silent past the wait) is ended and the old folder is put back, so the old version can run again.
#include <chrono>
#include <string>
#include <vector>

#include "app/result.h"
#include "updater/updater.h"

namespace quillmar::updater {

inline constexpr const char* kStartedFdVariable = "QUILLMAR_UPDATE_STARTED_FD";
inline constexpr std::chrono::seconds kStartWait{60};

// Answers once the new program has reported its start (the old folder is then removed). On failure the folders
// are as before the install and the text says what happened.
Result<void> start_new_version(const Installed& installed, const std::vector<std::string>& argv,
                               std::chrono::milliseconds wait = kStartWait);

// Called by the new program once it is up: tells the waiting old program so. Does nothing otherwise.
void report_started();

}  // namespace quillmar::updater
