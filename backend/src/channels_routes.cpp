// Output channels: named sets of the shell's output device ids, linked to voice profiles.
#include "core_store.h"
#include "routes.h"

namespace qm {

namespace {

// Returns the channel as channel_record builds it, not the raw row, so callers read fields such as
// is_default, id and profile_ids from it; not_found raises the 404 when no row matches. Handlers
// call it again after writing so the response shows the stored state.
json require_channel(ServerContext& ctx, const std::string& id) {
  auto row = ctx.db.query_one("SELECT * FROM channels WHERE id = ?", {id});
  if (!row) not_found("Channel");
  return channel_record(ctx, *row);
}

// The field must be present and an array of strings, otherwise 422; callers that treat a field as
// optional check contains() first. Duplicates are dropped and first-seen order is kept, e.g.
// ["a","b","a"] gives ["a","b"].
std::vector<std::string> string_list(const json& body, const std::string& field) {
  if (!body.contains(field) || !body[field].is_array()) fail(422, "Field '" + field + "' must be a list of texts");
  std::vector<std::string> out;
  for (auto& v : body[field]) {
    if (!v.is_string()) fail(422, "Field '" + field + "' must be a list of texts");
    if (std::find(out.begin(), out.end(), v.get<std::string>()) == out.end()) out.push_back(v);
  }
  return out;
}

// Every profile id is checked before the old links are deleted, so an unknown id raises its 404
// while the channel's previous links are still in place. The new links replace the old ones
// wholesale, and position follows list order: [p1, p2] is stored as p1 at 0 and p2 at 1. Callers
// run this inside ctx.db.transaction.
void set_channel_profiles(ServerContext& ctx, const std::string& channel, const std::vector<std::string>& profiles) {
  for (auto& p : profiles)
    if (!ctx.db.query_one("SELECT id FROM profiles WHERE id = ?", {p})) not_found("Profile '" + p + "'");
  ctx.db.exec("DELETE FROM channel_profiles WHERE channel_id = ?", {channel});
  int pos = 0;
  for (auto& p : profiles)
    ctx.db.exec("INSERT INTO channel_profiles(channel_id, profile_id, position) VALUES(?,?,?)", {channel, p, pos++});
}

// When required is false and the field is absent, an empty string comes back. A name made only of
// spaces, tabs or line breaks is rejected. The 100 limit applies to std::string::size(), which
// counts bytes, so multi-byte characters use up more of it.
std::string channel_name(const json& body, bool required) {
  auto name = required ? std::optional<std::string>(require_string(body, "name")) : opt_string(body, "name");
  if (!name) return {};
  if (name->find_first_not_of(" \t\r\n") == std::string::npos) fail(422, "Field 'name' must not be empty");
  if (name->size() > 100) fail(422, "Field 'name' must be at most 100 characters");
  return *name;
}

}  // namespace

// default_channel_id runs once here, at registration, before any of these handlers can serve a
// request.
void register_channel_routes(ServerContext& ctx) {
  default_channel_id(ctx);

  // is_default DESC lists the default channel first. The others follow by creation time, and rowid
  // orders channels created with the same timestamp.
  ctx.routes.get("/channels", RouteDoc{.summary = "Output channels.", .answers = {"200 [AudioChannel]"}},
                 [&ctx](const httplib::Request&, httplib::Response& res) {
                   json list = json::array();
                   for (auto& row : ctx.db.query("SELECT * FROM channels ORDER BY is_default DESC, created_at, rowid"))
                     list.push_back(channel_record(ctx, row));
                   send_json(res, list);
                 });

  ctx.routes.post("/channels",
                  RouteDoc{.summary = "Creates an output channel.",
                           .body = "JSON {name, device_ids: [text]}",
                           .answers = {"200 AudioChannel", "409 the name is taken", "422 bad fields"}},
                  [&ctx](const httplib::Request& req, httplib::Response& res) {
                    json body = parse_json_body(req);
                    std::string name = channel_name(body, true);
                    // device_ids may be left out on create and then defaults to an empty list. It
                    // is stored as JSON text, which json(devices).dump() produces.
                    std::vector<std::string> devices =
                        body.contains("device_ids") ? string_list(body, "device_ids") : std::vector<std::string>{};
                    std::string id = new_id();
                    // The insert and the profile links share one transaction call.
                    // set_channel_profiles' 404 for an unknown profile is therefore raised inside
                    // it, after the channel row has been inserted. profile_ids is accepted here
                    // although the route doc does not list it.
                    ctx.db.transaction([&] {
                      ctx.db.exec(
                          "INSERT INTO channels(id, name, device_ids, is_default, created_at) VALUES(?,?,?,0,?)",
                          {id, name, json(devices).dump(), now_iso()});
                      if (body.contains("profile_ids")) set_channel_profiles(ctx, id, string_list(body, "profile_ids"));
                    });
                    send_json(res, require_channel(ctx, id));
                  });

  ctx.routes.put(route("/channels/", kSeg),
                 RouteDoc{.summary = "Changes a channel's name or devices.",
                          .path = {{"channel_id", "output channel id"}},
                          .body = "JSON {name?, device_ids?}",
                          .answers = {"200 AudioChannel", "404 no such channel", "422 bad fields"}},
                 [&ctx](const httplib::Request& req, httplib::Response& res) {
                   // The channel's existence is checked before the body is parsed, so an unknown
                   // id answers 404 even when the body is malformed.
                   std::string id = path_param(req);
                   require_channel(ctx, id);
                   json body = parse_json_body(req);
                   ctx.db.transaction([&] {
                     // Only the fields present in the body are updated and the rest keep their
                     // stored values. The name is validated as required because its presence has
                     // already been established.
                     if (body.contains("name"))
                       ctx.db.exec("UPDATE channels SET name = ? WHERE id = ?", {channel_name(body, true), id});
                     if (body.contains("device_ids"))
                       ctx.db.exec("UPDATE channels SET device_ids = ? WHERE id = ?",
                                   {json(string_list(body, "device_ids")).dump(), id});
                     if (body.contains("profile_ids")) set_channel_profiles(ctx, id, string_list(body, "profile_ids"));
                   });
                   send_json(res, require_channel(ctx, id));
                 });

  ctx.routes.del(route("/channels/", kSeg),
                 RouteDoc{.summary = "Deletes a channel.",
                          .path = {{"channel_id", "output channel id"}},
                          .answers = {"200 {message, id}", "404 no such channel"}},
                 [&ctx](const httplib::Request& req, httplib::Response& res) {
                   json ch = require_channel(ctx, path_param(req));
                   // is_default comes from channel_record as a JSON boolean. get<bool>() would
                   // throw if that record ever held something else.
                   if (ch["is_default"].get<bool>()) fail(400, "The default channel cannot be deleted");
                   ctx.db.exec("DELETE FROM channels WHERE id = ?", {ch["id"]});
                   send_json(res, {{"message", "Channel deleted"}, {"id", ch["id"]}});
                 });

  ctx.routes.get(route("/channels/", kSeg, "/voices"),
                 RouteDoc{.summary = "The voices routed to a channel.",
                          .path = {{"channel_id", "output channel id"}},
                          .answers = {"200 {profile_ids: [text]}", "404 no such channel"}},
                 [&ctx](const httplib::Request& req, httplib::Response& res) {
                   json ch = require_channel(ctx, path_param(req));
                   // The list is whatever channel_record put under profile_ids for this channel.
                   send_json(res, {{"profile_ids", ch["profile_ids"]}});
                 });

  ctx.routes.put(route("/channels/", kSeg, "/voices"),
                 RouteDoc{.summary = "Sets the voices routed to a channel.",
                          .path = {{"channel_id", "output channel id"}},
                          .body = "JSON {profile_ids: [text]}",
                          .answers = {"200 {profile_ids}", "404 no such channel or profile"}},
                 [&ctx](const httplib::Request& req, httplib::Response& res) {
                   std::string id = path_param(req);
                   require_channel(ctx, id);
                   json body = parse_json_body(req);
                   // Here profile_ids is mandatory, since string_list answers 422 when it is
                   // missing. An empty list clears every voice from the channel.
                   auto profiles = string_list(body, "profile_ids");
                   ctx.db.transaction([&] { set_channel_profiles(ctx, id, profiles); });
                   send_json(res, {{"profile_ids", require_channel(ctx, id)["profile_ids"]}});
                 });

  ctx.routes.get(route("/profiles/", kSeg, "/channels"),
                 RouteDoc{.summary = "The channels a voice plays on.",
                          .path = {{"profile_id", "voice profile id"}},
                          .answers = {"200 {channel_ids: [text]}", "404 no such profile"}},
                 [&ctx](const httplib::Request& req, httplib::Response& res) {
                   std::string pid = path_param(req);
                   require_profile(ctx, pid);
                   json ids = json::array();
                   // The join leaves out links whose channel row no longer exists. The order
                   // matches the GET /channels listing.
                   for (auto& row : ctx.db.query(
                            "SELECT cp.channel_id FROM channel_profiles cp JOIN channels c ON c.id = cp.channel_id "
                            "WHERE cp.profile_id = ? ORDER BY c.is_default DESC, c.created_at, c.rowid",
                            {pid}))
                     ids.push_back(row["channel_id"]);
                   send_json(res, {{"channel_ids", ids}});
                 });

  ctx.routes.put(route("/profiles/", kSeg, "/channels"),
                 RouteDoc{.summary = "Sets the channels a voice plays on.",
                          .path = {{"profile_id", "voice profile id"}},
                          .body = "JSON {channel_ids: [text]}",
                          .answers = {"200 {channel_ids}", "404 no such profile or channel"}},
                 [&ctx](const httplib::Request& req, httplib::Response& res) {
                   std::string pid = path_param(req);
                   require_profile(ctx, pid);
                   json body = parse_json_body(req);
                   auto channels = string_list(body, "channel_ids");
                   // All channel ids are checked before this profile's existing links are deleted.
                   // Each new link is then appended with position equal to the channel's current
                   // link count, placing the profile last on every channel. For example, a channel
                   // holding two other profiles at 0 and 1 gets this one at 2.
                   ctx.db.transaction([&] {
                     for (auto& c : channels)
                       if (!ctx.db.query_one("SELECT id FROM channels WHERE id = ?", {c}))
                         not_found("Channel '" + c + "'");
                     ctx.db.exec("DELETE FROM channel_profiles WHERE profile_id = ?", {pid});
                     for (auto& c : channels)
                       ctx.db.exec(
                           "INSERT INTO channel_profiles(channel_id, profile_id, position) VALUES(?, ?, "
                           "(SELECT COUNT(*) FROM channel_profiles WHERE channel_id = ?))",
                           {c, pid, c});
                   });
                   // The answer echoes the deduplicated request list; it is not read back from the
                   // table.
                   send_json(res, {{"channel_ids", channels}});
                 });
}

}  // namespace qm
