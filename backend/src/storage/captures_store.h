// Storage of captures (dictations, recordings and transcribed files): schema and the record shape the API answers.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "server.h"

namespace qm {

void migrate_captures(Database& db);

json capture_json(const DbRow& row);                           // Capture
DbRow require_capture(Database& db, const std::string& id);    // 404 when missing
// {items: [Capture], total}: newest first.
json list_captures(Database& db, long long limit, long long offset);

// What makes two uploads the same take: the id its client gave it, or (for a client that gives none) its source,
// when it was spoken and the upload's size and hash. The source, size and hash are kept with an id too: an id sent
// again with other audio names another recording (see same_upload).
struct TakeKey {
  std::optional<std::string> take_id;
  std::string source;
  std::string recorded_at;
  long long upload_bytes = 0;
  std::string upload_hash;
};

struct NewCapture {
  std::string id;
  std::string source;
  std::string audio_file;  // under the captures folder
  std::string transcript;
  std::string language;
  std::string stt_model;
  long long duration_ms = 0;
  bool auto_refine = false;
  bool allow_auto_paste = true;
  // Set when the words could not be had: what kind of failure, and the server's own text.
  std::optional<std::string> error_kind;
  std::optional<std::string> error_detail;
  // When the take was spoken, as the client dates it; the time of storing when not given.
  std::optional<std::string> recorded_at;
  // A take its client names or dates: stored once.
  std::optional<TakeKey> take;
};
// Stores the capture. A take is stored once: false, and nothing stored, when the same take is there already
// (sent again after its first answer was lost).
bool insert_capture(Database& db, const NewCapture& c);
// The capture of a take, when it is stored already: the one stored with the same id, or without an id the one of
// the same source, moment and upload.
std::optional<DbRow> find_take(Database& db, const TakeKey& key);
// Whether a stored take's capture holds the upload `key` describes: the same source, size and hash. A take stored
// with its id before its upload's hash was kept has nothing to compare, and counts as the same.
bool same_upload(const DbRow& stored, const TakeKey& key);
void delete_capture(Database& db, const std::string& id);
void set_capture_refinement(Database& db, const std::string& id, const std::string& refined,
                            const std::string& llm_model);
// A new raw transcript makes an earlier refinement stale, so it is cleared; so is an earlier transcription error.
void set_capture_transcript(Database& db, const std::string& id, const std::string& text, const std::string& stt_model,
                            const std::string& language);
// Why the words of a capture kept without them could not be had (its transcript stays empty).
void set_capture_failure(Database& db, const std::string& id, const std::string& kind, const std::string& detail);

// The audio files the captures name, relative to the data directory. None before the captures table exists, so
// that "no table yet" is never read as "no file is wanted".
std::optional<std::set<std::string>> capture_files(Database& db);

}  // namespace qm
