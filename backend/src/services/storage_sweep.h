// What a killed run leaves in the data folder: temporary files of interrupted writes, and audio files written
// for a record whose transaction never committed. Swept once at start, before anything else writes there.
#pragma once

#include "server.h"

namespace qm {

// Removes those leftovers; returns how many files went. Files no record could name (not audio, not an avatar, not
// a temporary file of ours) are left alone.
size_t sweep_leftovers(ServerContext& ctx);

}  // namespace qm
