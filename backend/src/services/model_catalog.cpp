/*
 * Keeps a fixed catalogue of models and works out which files on this machine each one installs.
 * Each kind draws from one source: transcription models take the whole speech model folder, voice
 * models take the voice data folder under an "espeak-ng-data" prefix, and refinement models take
 * the single word-list file. add_tree walks a source folder into ModelFile entries; model_files
 * picks the source by kind and fails loudly when the data is absent. model_source_size adds up
 * those files once per kind and folder and caches the total behind a mutex.
 */
#include "model_catalog.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "speech_recognizer.h"
#include "ascii_text.h"

namespace qm {

namespace fs = std::filesystem;

// Entries are gathered in a local vector and appended only at the end, so on a throw `out` is left
// exactly as the caller passed it. For example, root/voices/en with prefix "espeak-ng-data"
// becomes the target espeak-ng-data/voices/en.
void add_tree(const fs::path& root, const fs::path& target_prefix, std::vector<ModelFile>& out) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw ModelStoreError(500, "Model data is missing on this machine: " + root.string());
  std::vector<ModelFile> found;
  // Any error from the iterator, is_regular_file, relative or file_size sets ec, which ends the
  // loop and leads to the throw below instead of returning a partial list.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    fs::path rel = fs::relative(it->path(), root, ec);
    found.push_back({it->path(), target_prefix / rel, it->file_size(ec)});
  }
  if (ec) throw ModelStoreError(500, "Cannot read model data in " + root.string() + ": " + ec.message());
  // Sorting by target makes the order independent of the order the directory happens to be read
  // in.
  std::sort(found.begin(), found.end(), [](const ModelFile& a, const ModelFile& b) { return a.target < b.target; });
  out.insert(out.end(), found.begin(), found.end());
}

const std::vector<ModelSpec>& model_catalog() {
  using K = ModelKind;
  static const std::vector<ModelSpec> catalog = {
      {"qwen-tts-1.7B", "Qwen3-TTS 1.7B", K::Voice},
      {"qwen-tts-0.6B", "Qwen3-TTS 0.6B", K::Voice},
      {"qwen-custom-voice-1.7B", "Qwen CustomVoice 1.7B", K::Voice},
      {"qwen-custom-voice-0.6B", "Qwen CustomVoice 0.6B", K::Voice},
      {"luxtts", "LuxTTS", K::Voice},
      {"chatterbox-tts", "Chatterbox TTS", K::Voice},
      {"chatterbox-turbo", "Chatterbox Turbo", K::Voice},
      {"tada-1b", "TADA 1B", K::Voice},
      {"tada-3b-ml", "TADA 3B Multilingual", K::Voice},
      {"kokoro", "Kokoro 82M", K::Voice},
      {"whisper-base", "Whisper Base", K::Transcription},
      {"whisper-small", "Whisper Small", K::Transcription},
      {"whisper-medium", "Whisper Medium", K::Transcription},
      {"whisper-large", "Whisper Large", K::Transcription},
      {"whisper-turbo", "Whisper Turbo", K::Transcription},
      {"qwen3-0.6b", "Qwen3 0.6B", K::Refinement},
      {"qwen3-1.7b", "Qwen3 1.7B", K::Refinement},
      {"qwen3-4b", "Qwen3 4B", K::Refinement},
  };
  return catalog;
}

// Linear search over the static catalogue. The returned pointer stays valid for the life of the
// program; the result is nullptr for an unknown name.
const ModelSpec* find_model(std::string_view name) {
  for (const auto& m : model_catalog())
    if (m.name == name) return &m;
  return nullptr;
}

// The result is not checked against the catalogue; passing it to find_model gives nullptr when no
// entry has that name.
std::string transcription_model_name(const std::string& stt_setting) { return "whisper-" + lower(stt_setting); }
std::string refinement_model_name(const std::string& llm_setting) { return "qwen3-" + lower(llm_setting); }

fs::path system_voice_data_dir() {
  // A non-empty environment value wins even if that folder does not exist; add_tree then reports
  // it as missing.
  if (const char* env = std::getenv("QUILLMAR_ESPEAK_DATA_DIR"); env && *env) return env;
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/espeak-ng-data", "/usr/lib/aarch64-linux-gnu/espeak-ng-data",
                        "/usr/share/espeak-ng-data"}) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p;
  }
  // When no candidate exists, the last path is still returned, so the error later names a real
  // path.
  return "/usr/share/espeak-ng-data";
}

std::vector<ModelFile> model_files(const ModelSpec& spec) {
  std::vector<ModelFile> files;
  switch (spec.kind) {
    case ModelKind::Transcription:
      // The empty prefix puts the files at the top of the model's folder.
      add_tree(system_speech_model_dir(), "", files);
      break;
    case ModelKind::Voice:
      // Laid out so the model folder can be handed to espeak-ng as its data path.
      add_tree(system_voice_data_dir(), "espeak-ng-data", files);
      break;
    case ModelKind::Refinement: {
      // A refinement model installs only this one dictionary file, renamed to vocabulary.dict.
      fs::path dict = acoustic_model_files(system_speech_model_dir()).dictionary;
      std::error_code ec;
      if (!fs::is_regular_file(dict, ec)) throw ModelStoreError(500, "Word list is missing on this machine: " + dict.string());
      files.push_back({dict, "vocabulary.dict", fs::file_size(dict, ec)});
      break;
    }
  }
  // An existing but empty source folder counts as missing data too.
  if (files.empty()) throw ModelStoreError(500, "No data for model " + spec.name + " on this machine");
  return files;
}

std::uintmax_t model_source_size(const ModelSpec& spec) {
  // The status list asks for every model's size every few seconds; the machine's data does not change, so
  // each source folder is measured once.
  static std::mutex mu;
  static std::map<std::string, std::uintmax_t> sizes;
  // Kind is part of the key because Transcription and Refinement share the speech folder but
  // install different files. For example, Voice (value 0) gives "0:" followed by the voice data
  // path.
  std::string key = std::to_string(static_cast<int>(spec.kind)) + ":" +
                    (spec.kind == ModelKind::Voice ? system_voice_data_dir() : system_speech_model_dir()).string();
  {
    std::lock_guard lock(mu);
    // The lock is released while measuring, so two first callers may both measure; both store the
    // same total.
    if (auto it = sizes.find(key); it != sizes.end()) return it->second;
  }
  std::uintmax_t total = 0;
  try {
    for (const auto& f : model_files(spec)) total += f.size;
  } catch (const ModelStoreError&) {
    return 0;  // not cached: the data may yet appear
  }
  std::lock_guard lock(mu);
  sizes[key] = total;
  return total;
}

}  // namespace qm
