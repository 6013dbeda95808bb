// What a profile's samples say about its speaker (median pitch and pace), analysed once per set of samples and
// stored beside the profile (the cache's table and statements are in profiles_store). A change to the samples
// (added, removed, reference text edited) is noticed by the next generation, which analyses them again.
#pragma once

#include <string>

#include "server.h"
#include "voice_traits.h"

namespace qm {

// The stored traits while they still describe the profile's samples, else a fresh analysis (stored for next
// time). Empty for a profile without usable samples; a sample file that cannot be read is left out.
voice::Traits profile_voice_traits(ServerContext& ctx, const std::string& profile_id);

}  // namespace qm
