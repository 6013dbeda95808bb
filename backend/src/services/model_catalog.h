// The model catalogue: which models exist, and what each installs from the data this machine carries.
//
// What each model installs: the transcription models ("whisper-…") the English pocketsphinx model, the voice
// models the espeak-ng voice data, the refinement models ("qwen3-…") the English word list that the
// deterministic refiner uses to tell ordinary words from technical terms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class ModelKind { Voice, Transcription, Refinement };

struct ModelSpec {
  std::string name;          // "whisper-turbo"
  std::string display_name;  // "Whisper Turbo"
  ModelKind kind;
};

const std::vector<ModelSpec>& model_catalog();
const ModelSpec* find_model(std::string_view name);
// Catalogue names for the capture settings' short values: "turbo" → "whisper-turbo", "0.6B" → "qwen3-0.6b".
std::string transcription_model_name(const std::string& stt_setting);
std::string refinement_model_name(const std::string& llm_setting);

// One file a model installs: where it comes from, where it goes (relative to the model's folder), its size.
struct ModelFile {
  std::filesystem::path source;
  std::filesystem::path target;
  std::uintmax_t size = 0;
};
// Throws ModelStoreError when the machine lacks the data.
std::vector<ModelFile> model_files(const ModelSpec& spec);
std::uintmax_t model_source_size(const ModelSpec& spec);  // 0 when the data is missing
// Appends every file under `root` (its target: `target_prefix` / its path under root), in the order of the
// targets. Throws ModelStoreError when root is missing or cannot be read.
void add_tree(const std::filesystem::path& root, const std::filesystem::path& target_prefix,
              std::vector<ModelFile>& out);

// The espeak-ng data folder of this machine (QUILLMAR_ESPEAK_DATA_DIR when set).
std::filesystem::path system_voice_data_dir();

struct ModelStoreError : std::runtime_error {
  int status;
  ModelStoreError(int s, const std::string& m) : std::runtime_error(m), status(s) {}
};

}  // namespace qm
