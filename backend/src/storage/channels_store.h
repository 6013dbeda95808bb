// Storage of output channels and the voices routed to them. Their tables belong to the core schema (see
// core_store); this file owns every statement on them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server.h"

namespace qm {

std::optional<json> find_channel(Database& db, const std::string& id);  // AudioChannel
json list_channels(Database& db);  // [AudioChannel]: the default first, then oldest first
// The default output channel's id (created on first use).
std::string default_channel_id(Database& db);
std::string insert_channel(Database& db, const std::string& name, const std::vector<std::string>& device_ids);
void rename_channel(Database& db, const std::string& id, const std::string& name);
void set_channel_devices(Database& db, const std::string& id, const std::vector<std::string>& device_ids);
bool delete_channel(Database& db, const std::string& id);  // false when there was none

// Replace a channel's voices (in this order), or a voice's channels (each appended to the channel's voices).
// 404 naming the first id that does not exist; nothing is changed then.
void set_channel_profiles(Database& db, const std::string& channel_id, const std::vector<std::string>& profile_ids);
void set_profile_channels(Database& db, const std::string& profile_id, const std::vector<std::string>& channel_ids);
// The channels a voice plays on: the default first, then oldest first.
std::vector<std::string> profile_channel_ids(Database& db, const std::string& profile_id);

}  // namespace qm
