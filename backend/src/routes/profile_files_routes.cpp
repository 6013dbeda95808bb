// A voice profile's files: its samples (the audio and the words it says) and its picture.
#include "profile_routes.h"

#include "core_store.h"
#include "file_io.h"

namespace qm::profile_routes {

namespace {

constexpr size_t kMaxAvatarBytes = 5 * 1024 * 1024;

// After a failed change of the avatar: its new file goes, unless the row names it after all (a commit whose
// answer was lost). When even that cannot be read, the file stays for the start-up sweep, which keeps what a row
// names.
void remove_unnamed_avatar(ServerContext& ctx, const std::string& profile_id, const std::string& rel) {
  try {
    auto profile = find_profile(ctx, profile_id);
    if (profile && (*profile)["avatar_path"] == rel) return;
  } catch (const std::exception&) {
    return;
  }
  remove_quietly(data_path(ctx, rel));
}

}  // namespace

void put_sample(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json body = parse_json_body(req);
  std::string text = require_string(body, "reference_text");
  check_length("reference_text", text, 1000);
  std::string id = path_param(req);
  if (!set_sample_text(ctx.db, id, text)) not_found("Sample");
  send_json(res, sample_json(*find_sample(ctx.db, id)));
}

void delete_sample_route(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto sample = find_sample(ctx.db, path_param(req));
  if (!sample) not_found("Sample");
  delete_sample(ctx.db, sample->id);
  remove_quietly(data_path(ctx, sample->audio_path));
  send_json(res, {{"message", "Sample deleted"}, {"id", sample->id}});
}

void get_profile_samples(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string id = path_param(req);
  require_profile(ctx, id);
  json list = json::array();
  for (const auto& sample : profile_samples(ctx.db, id)) list.push_back(sample_json(sample));
  send_json(res, list);
}

void post_profile_sample(ServerContext& ctx, const httplib::Request& req, const UploadForm& form,
                         httplib::Response& res) {
  std::string pid = path_param(req);
  require_profile(ctx, pid);
  const auto& file = require_file(form, "file");
  auto text = form_value(form, "reference_text");
  if (!text) fail(422, "Form field 'reference_text' is required");
  check_length("reference_text", *text, 1000);
  std::string sid = new_id();
  std::string rel = store_sample_audio(ctx, pid, sid, [&](const fs::path& wav, const AudioLimits& limits) {
    write_wav_file_from(file.path(), wav, limits);
  });
  try {
    insert_sample(ctx.db, sid, pid, rel, *text);
  } catch (...) {
    remove_quietly(data_path(ctx, rel));
    throw;
  }
  send_json(res, sample_json(*find_sample(ctx.db, sid)));
}

void get_profile_avatar(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json p = require_profile(ctx, path_param(req));
  if (!p["avatar_path"].is_string()) not_found("Avatar");
  std::string rel = p["avatar_path"];
  send_file(req, res, data_path(ctx, rel), content_type_for(rel));
  res.set_header("Cache-Control", "no-cache");
}

void post_profile_avatar(ServerContext& ctx, const httplib::Request& req, const UploadForm& form,
                         httplib::Response& res) {
  std::string id = path_param(req);
  require_profile(ctx, id);
  std::string image = read_upload_bytes(require_file(form, "file"), kMaxAvatarBytes, "Image must be at most 5 MB");
  auto kind = image_kind(image);
  if (!kind) fail(400, "Uploaded file is not a PNG, JPEG, WebP or GIF image");
  // A name of its own, never the old file's: the picture there stays whole until the row names the new one, and
  // goes only once that is committed.
  std::string rel = "profiles/" + id + "/avatar-" + new_id() + "." + kind->first;
  write_file_atomic(data_path(ctx, rel), image);
  AvatarSwap swap;
  try {
    swap = swap_profile_avatar(ctx.db, id, rel);
  } catch (...) {
    remove_unnamed_avatar(ctx, id, rel);
    throw;
  }
  if (!swap.found) {
    remove_quietly(data_path(ctx, rel));
    not_found("Profile");
  }
  if (swap.previous && *swap.previous != rel) remove_quietly(data_path(ctx, *swap.previous));
  send_json(res, require_profile(ctx, id));
}

void delete_profile_avatar(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string id = path_param(req);
  // The row first: until it is committed the picture stays, and a failed removal leaves it served.
  AvatarSwap swap = swap_profile_avatar(ctx.db, id, std::nullopt);
  if (!swap.found) not_found("Profile");
  if (swap.previous) remove_quietly(data_path(ctx, *swap.previous));
  send_json(res, {{"message", "Avatar removed"}, {"id", id}});
}

void get_sample_audio(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto sample = find_sample(ctx.db, path_param(req));
  if (!sample) not_found("Sample");
  send_file(req, res, data_path(ctx, sample->audio_path), "audio/wav");
}

}  // namespace qm::profile_routes
