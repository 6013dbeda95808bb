#include "profile_routes.h"

#include "ascii_text.h"
#include "tts.h"

namespace qm::profile_routes {

namespace {

size_t utf8_length(const std::string& s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The first `count` characters of UTF-8 text (never half a character).
std::string utf8_prefix(const std::string& s, size_t count) {
  size_t at = 0;
  for (size_t n = 0; at < s.size(); ++at)
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80 && n++ == count) break;
  return s.substr(0, at);
}

}  // namespace

void check_length(const std::string& field, const std::string& value, size_t max) {
  if (utf8_length(value) > max)
    fail(422, "Field '" + field + "' must be at most " + std::to_string(max) + " characters");
}

// The image kinds the interface offers; recognised by content, not by the declared type.
std::optional<std::pair<std::string, std::string>> image_kind(const std::string& bytes) {
  auto starts = [&](const std::string& magic, size_t at = 0) {
    return bytes.size() >= at + magic.size() && bytes.compare(at, magic.size(), magic) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return std::make_pair(std::string("png"), std::string("image/png"));
  if (starts("\xff\xd8\xff")) return std::make_pair(std::string("jpg"), std::string("image/jpeg"));
  if (starts("RIFF") && starts("WEBP", 8)) return std::make_pair(std::string("webp"), std::string("image/webp"));
  if (starts("GIF87a") || starts("GIF89a")) return std::make_pair(std::string("gif"), std::string("image/gif"));
  return std::nullopt;
}

std::string content_type_for(const std::string& path) {
  auto ext = fs::path(path).extension().string();
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  return "application/octet-stream";
}

std::optional<std::optional<std::string>> nullable_text(const json& body, const std::string& field) {
  if (!body.contains(field)) return std::nullopt;
  if (body[field].is_null()) return std::optional<std::string>();
  return std::optional<std::string>(opt_string(body, field));
}

ProfileFields read_profile_fields(const json& body, bool partial) {
  ProfileFields f;
  if (!partial || body.contains("name")) {
    std::string name = std::string(trim_space(require_string(body, "name")));
    if (name.empty()) fail(422, "Field 'name' must not be empty");
    check_length("name", name, kMaxNameLength);
    f.name = name;
  }
  if (auto d = nullable_text(body, "description")) {
    if (*d) check_length("description", **d, 500);
    f.description = *d;
  }
  if (!partial || body.contains("language")) {
    std::string lang = body.contains("language") ? require_string(body, "language") : "en";
    if (!tts::is_language(lang)) fail(422, "Unsupported language '" + lang + "'");
    f.language = lang;
  }
  if (auto e = nullable_text(body, "default_engine")) {
    if (*e && (*e)->empty()) *e = std::nullopt;
    if (*e && !tts::is_engine(**e)) fail(422, "Unknown engine '" + **e + "'");
    f.default_engine = *e;
  }
  if (auto p = nullable_text(body, "personality")) {
    if (*p) {
      **p = std::string(trim_space(**p));
      if ((*p)->empty()) *p = std::nullopt;
    }
    if (*p) check_length("personality", **p, 2000);
    f.personality = *p;
  }
  if (!partial) {
    std::string type = opt_string(body, "voice_type").value_or("cloned");
    if (type != "cloned" && type != "preset" && type != "designed")
      fail(422, "Field 'voice_type' must be cloned, preset or designed");
    f.voice_type = type;
    if (type == "preset") {
      std::string engine = require_string(body, "preset_engine");
      std::string voice = require_string(body, "preset_voice_id");
      if (!tts::is_preset_only(engine)) fail(422, "Engine '" + engine + "' has no preset voices");
      if (!tts::find_preset(engine, voice)) fail(422, "Unknown preset voice '" + voice + "' for " + engine);
      f.preset_engine = engine;
      f.preset_voice_id = voice;
    }
  }
  return f;
}

[[noreturn]] void refuse_taken_name(const std::string& name) {
  fail(409, "A voice named \"" + name + "\" already exists; choose another name");
}

// An imported voice keeps its name when it is free, else takes the first free "Name (2)", "Name (3)"… (an archive
// has no other name to offer, and refusing it would leave the user nothing to change). A number the name already
// ends with is counted on rather than doubled; the name is cut to leave the number room within the length limit.
std::string free_profile_name(Database& db, const std::string& name) {
  if (!profile_name_taken(db, name)) return name;
  std::string base = name;
  const size_t open = base.rfind(" (");
  const bool numbered = open != std::string::npos && open > 0 && base.back() == ')' && base.size() > open + 3 &&
                        base.find_first_not_of("0123456789", open + 2) == base.size() - 1;
  if (numbered) base.erase(open);
  for (size_t n = 2;; ++n) {
    std::string suffix = " (" + std::to_string(n) + ")";
    std::string candidate =
        std::string(trim_space(utf8_prefix(base, kMaxNameLength - utf8_length(suffix)))) + suffix;
    if (!profile_name_taken(db, candidate)) return candidate;
  }
}

NewProfile new_profile(const ProfileFields& f, const std::optional<std::string>& effects) {
  NewProfile p;
  p.name = f.name.value_or("");
  p.description = f.description.value_or(std::nullopt);
  p.language = f.language.value_or("");
  p.voice_type = f.voice_type.value_or("cloned");
  p.preset_engine = f.preset_engine;
  p.preset_voice_id = f.preset_voice_id;
  p.default_engine = f.default_engine.value_or(std::nullopt);
  p.personality = f.personality.value_or(std::nullopt);
  p.effects_chain = effects;
  return p;
}

// Stores a sample (any format libsndfile reads) as WAV; 400 when it is not audio. `store` decodes it, within the
// limits it is given, into the WAV file it is given.
std::string store_sample_audio(ServerContext& ctx, const std::string& profile_id, const std::string& sample_id,
                               const std::function<void(const fs::path&, const AudioLimits&)>& store) {
  std::string rel = "profiles/" + profile_id + "/samples/" + sample_id + ".wav";
  try {
    store(data_path(ctx, rel), kSampleUploadLimits);
  } catch (const AudioLimitError& e) {
    fail(400, e.what());
  } catch (const AudioError& e) {
    fail(400, std::string("Uploaded file is not a supported audio file: ") + e.what());
  }
  return rel;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace qm::profile_routes
