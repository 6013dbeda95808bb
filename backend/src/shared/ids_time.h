// Record ids and time stamps as the API writes them.
#pragma once

#include <chrono>
#include <string>

namespace qm {

std::string new_id();                       // random UUID v4 text
std::string now_iso();                      // e.g. "2026-01-31T09:15:02.123456Z" (UTC)
std::string iso_time(std::chrono::system_clock::time_point at);  // any moment, written as now_iso writes now

}  // namespace qm
