// Output channels: named sets of the shell's output device ids, linked to voice profiles.
#include "channels_store.h"
#include "core_store.h"
#include "routes.h"

namespace qm {

namespace {

// Returns the stored record of the channel. Handlers also call it just as an existence check,
// ignoring the result, and call it again after a write to answer with what the store now holds.
// The dereference below relies on not_found never returning.
json require_channel(ServerContext& ctx, const std::string& id) {
  auto channel = find_channel(ctx.db, id);
  if (!channel) not_found("Channel");
  return *channel;
}

// Reads a required array of strings and refuses a missing field, a non-array or any non-string
// element with 422. An empty array is accepted and gives an empty list, which the setters receive
// as an empty set of links.
std::vector<std::string> string_list(const json& body, const std::string& field) {
  if (!body.contains(field) || !body[field].is_array()) fail(422, "Field '" + field + "' must be a list of texts");
  std::vector<std::string> out;
  for (auto& v : body[field]) {
    if (!v.is_string()) fail(422, "Field '" + field + "' must be a list of texts");
    // Drops repeats and keeps the first occurrence in order: ["a","b","a"] gives ["a","b"]. The
    // linear search makes this quadratic in the list's length.
    if (std::find(out.begin(), out.end(), v.get<std::string>()) == out.end()) out.push_back(v);
  }
  return out;
}

// When required is false, an absent name gives an empty string instead of a failure. Every caller
// in this file passes true, so a name is always demanded when this runs.
std::string channel_name(const json& body, bool required) {
  auto name = required ? std::optional<std::string>(require_string(body, "name")) : opt_string(body, "name");
  if (!name) return {};
  // Only space, tab, CR and LF count as blank here. A name made of other whitespace passes, and
  // surrounding spaces are kept untrimmed.
  if (name->find_first_not_of(" \t\r\n") == std::string::npos) fail(422, "Field 'name' must not be empty");
  // The limit counts bytes of std::string, so a name in multibyte UTF-8 reaches it with fewer than
  // 100 visible characters.
  if (name->size() > 100) fail(422, "Field 'name' must be at most 100 characters");
  return *name;
}

// ---- handlers --------------------------------------------------------------------------------------------

void get_channels(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  send_json(res, list_channels(ctx.db));
}

// The name and device_ids are validated before the transaction opens, so those 422s store nothing.
void post_channel(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json body = parse_json_body(req);
  std::string name = channel_name(body, true);
  // device_ids is optional on create and defaults to no devices. Unlike put_channel_voices,
  // profile_ids is optional here too.
  std::vector<std::string> devices =
      body.contains("device_ids") ? string_list(body, "device_ids") : std::vector<std::string>{};
  std::string id;
  // The id is captured by reference so it can be read after the transaction. A 422 from
  // profile_ids is raised inside the callback, after the insert, so the insert and its profile
  // links commit together or not at all.
  ctx.db.transaction([&] {
    id = insert_channel(ctx.db, name, devices);
    if (body.contains("profile_ids")) set_channel_profiles(ctx.db, id, string_list(body, "profile_ids"));
  });
  send_json(res, require_channel(ctx, id));
}

// Checks that the channel exists before parsing the body, so an unknown id answers 404 even when
// the body is malformed.
void put_channel(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string id = path_param(req);
  require_channel(ctx, id);
  json body = parse_json_body(req);
  // Each field is applied only when present, so absent fields keep their stored values. Because
  // all three run in one transaction, a bad device_ids after a valid name also leaves the name
  // unchanged.
  ctx.db.transaction([&] {
    if (body.contains("name")) rename_channel(ctx.db, id, channel_name(body, true));
    if (body.contains("device_ids")) set_channel_devices(ctx.db, id, string_list(body, "device_ids"));
    if (body.contains("profile_ids")) set_channel_profiles(ctx.db, id, string_list(body, "profile_ids"));
  });
  send_json(res, require_channel(ctx, id));
}

// Uses the id from the stored record, not the raw path segment, for both the delete and the
// answer.
void delete_channel_route(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json ch = require_channel(ctx, path_param(req));
  // The is_default flag comes from the store, so this check holds whichever channel is marked
  // default.
  if (ch["is_default"].get<bool>()) fail(400, "The default channel cannot be deleted");
  delete_channel(ctx.db, ch["id"]);
  send_json(res, {{"message", "Channel deleted"}, {"id", ch["id"]}});
}

void get_channel_voices(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json ch = require_channel(ctx, path_param(req));
  send_json(res, {{"profile_ids", ch["profile_ids"]}});
}

// Here profile_ids is required, unlike in post_channel and put_channel, so a body without it is
// refused with 422.
void put_channel_voices(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string id = path_param(req);
  require_channel(ctx, id);
  json body = parse_json_body(req);
  // An empty list sets the channel to have no voices. The answer is read back from the store
  // rather than echoing the request.
  set_channel_profiles(ctx.db, id, string_list(body, "profile_ids"));
  send_json(res, {{"profile_ids", require_channel(ctx, id)["profile_ids"]}});
}

void get_profile_channels(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string pid = path_param(req);
  require_profile(ctx, pid);
  send_json(res, {{"channel_ids", profile_channel_ids(ctx.db, pid)}});
}

// This is the profile-side counterpart of put_channel_voices and writes the same links from the
// other end.
void put_profile_channels(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string pid = path_param(req);
  require_profile(ctx, pid);
  json body = parse_json_body(req);
  auto channels = string_list(body, "channel_ids");
  set_profile_channels(ctx.db, pid, channels);
  // Answers the deduplicated list as sent, not a re-read of the store.
  send_json(res, {{"channel_ids", channels}});
}

}  // namespace

void register_channel_routes(ServerContext& ctx) {
  // Runs once at registration, before any route exists; its return value is discarded.
  default_channel_id(ctx.db);

  ctx.routes.get("/channels", RouteDoc{.summary = "Output channels.", .answers = {"200 [AudioChannel]"}},
                 with_context(ctx, get_channels));
  ctx.routes.post("/channels",
                  RouteDoc{.summary = "Creates an output channel.",
                           .body = "JSON {name, device_ids: [text]}",
                           .answers = {"200 AudioChannel", "422 bad fields"}},
                  with_context(ctx, post_channel));
  // kSeg marks the path segment that path_param(req) later returns as the channel id.
  ctx.routes.put(route("/channels/", kSeg),
                 RouteDoc{.summary = "Changes a channel's name or devices.",
                          .path = {{"channel_id", "output channel id"}},
                          .body = "JSON {name?, device_ids?}",
                          .answers = {"200 AudioChannel", "404 no such channel", "422 bad fields"}},
                 with_context(ctx, put_channel));
  ctx.routes.del(route("/channels/", kSeg),
                 RouteDoc{.summary = "Deletes a channel.",
                          .path = {{"channel_id", "output channel id"}},
                          .answers = {"200 {message, id}", "404 no such channel"}},
                 with_context(ctx, delete_channel_route));
  ctx.routes.get(route("/channels/", kSeg, "/voices"),
                 RouteDoc{.summary = "The voices routed to a channel.",
                          .path = {{"channel_id", "output channel id"}},
                          .answers = {"200 {profile_ids: [text]}", "404 no such channel"}},
                 with_context(ctx, get_channel_voices));
  ctx.routes.put(route("/channels/", kSeg, "/voices"),
                 RouteDoc{.summary = "Sets the voices routed to a channel.",
                          .path = {{"channel_id", "output channel id"}},
                          .body = "JSON {profile_ids: [text]}",
                          .answers = {"200 {profile_ids}", "404 no such channel or profile"}},
                 with_context(ctx, put_channel_voices));
  ctx.routes.get(route("/profiles/", kSeg, "/channels"),
                 RouteDoc{.summary = "The channels a voice plays on.",
                          .path = {{"profile_id", "voice profile id"}},
                          .answers = {"200 {channel_ids: [text]}", "404 no such profile"}},
                 with_context(ctx, get_profile_channels));
  ctx.routes.put(route("/profiles/", kSeg, "/channels"),
                 RouteDoc{.summary = "Sets the channels a voice plays on.",
                          .path = {{"profile_id", "voice profile id"}},
                          .body = "JSON {channel_ids: [text]}",
                          .answers = {"200 {channel_ids}", "404 no such profile or channel"}},
                 with_context(ctx, put_profile_channels));
}

}  // namespace qm
