#include "text_refine.h"
#include "ascii_text.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <vector>

namespace qm {
namespace {

struct Token {
  std::string text;
  bool punct = false;  // a run of , . ? ! ; :
};

bool is_punct_char(char c) { return c == ',' || c == '.' || c == '?' || c == '!' || c == ';' || c == ':'; }
bool is_terminal(const Token& t) {
  return t.punct && (t.text.back() == '.' || t.text.back() == '?' || t.text.back() == '!');
}

// Splits on blanks; a trailing run of punctuation becomes its own token unless it belongs to the word
// ("v1.2", "e.g" keep inner dots; only the tail is split off).
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    std::string_view word = text.substr(i, j - i);
    size_t end = word.size();
    while (end > 0 && is_punct_char(word[end - 1])) --end;
    // A leading comma or similar is stray punctuation of its own.
    size_t start = 0;
    while (start < end && is_punct_char(word[start]) && word[start] != '.') ++start;
    if (start > 0) out.push_back({std::string(word.substr(0, start)), true});
    if (end > start) out.push_back({std::string(word.substr(start, end - start)), false});
    if (end < word.size()) out.push_back({std::string(word.substr(end)), true});
    i = j;
  }
  return out;
}

bool is_protected(const Token& t, const RefineOptions& o, const Vocabulary* vocab) {
  if (t.punct || !o.preserve_technical) return false;
  if (looks_technical(t.text)) return true;
  if (vocab && !vocab->empty()) {
    std::string w = lower(t.text);
    bool alpha = std::all_of(w.begin(), w.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '\''; });
    if (alpha && w == t.text && !vocab->count(w)) return true;
  }
  return false;
}

const std::unordered_set<std::string>& fillers() {
  static const std::unordered_set<std::string> f = {"um", "umm", "uh", "uhh", "uhm", "erm", "er", "ah", "hmm", "mm", "mhm"};
  return f;
}

// Words that are doubled on purpose often enough that collapsing them would change the meaning.
const std::unordered_set<std::string>& deliberate_doubles() {
  static const std::unordered_set<std::string> d = {"had", "that", "very", "so", "bye", "no", "yeah", "ha", "really"};
  return d;
}

const std::unordered_set<std::string>& determiners() {
  static const std::unordered_set<std::string> d = {"a", "an", "the", "this", "that", "these", "those", "my", "your", "our", "his", "her", "their", "its"};
  return d;
}

// Index of the first token of the clause that holds position i (after the last , ; . ? ! before it).
size_t clause_start(const std::vector<Token>& t, size_t i) {
  while (i > 0 && !t[i - 1].punct) --i;
  return i;
}

constexpr size_t kRestartWindow = 6;

// Cue phrases, longest first, as lower-case word lists.
struct Cue {
  std::vector<std::string> words;
  bool drops_clause;  // "scratch that" withdraws everything said in the clause so far
};
const std::vector<Cue>& cues() {
  static const std::vector<Cue> c = {
      {{"no", "wait"}, false}, {{"wait", "no"}, false},   {{"i", "mean"}, false},
      {{"sorry", "i", "meant"}, false}, {{"scratch", "that"}, true}, {{"or", "rather"}, false},
  };
  return c;
}

bool cue_at(const std::vector<Token>& t, size_t i, const Cue& cue, const RefineOptions& o, const Vocabulary* v) {
  if (i + cue.words.size() > t.size()) return false;
  for (size_t k = 0; k < cue.words.size(); ++k) {
    const Token& tok = t[i + k];
    if (tok.punct || is_protected(tok, o, v) || lower(tok.text) != cue.words[k]) return false;
  }
  return true;
}

// Drops what a spoken correction takes back. A restart ("send it to john i mean send it to mary") cuts back
// to the earlier occurrence of the word the correction starts with; otherwise the correction replaces the
// last word before the cue, together with its determiner when the correction brings its own.
void apply_self_corrections(std::vector<Token>& t, const RefineOptions& o, const Vocabulary* v) {
  for (size_t i = 0; i < t.size(); ++i) {
    for (const Cue& cue : cues()) {
      if (!cue_at(t, i, cue, o, v)) continue;
      size_t after = i + cue.words.size();
      // Punctuation right around the cue belongs to it ("three, no wait, four").
      size_t before_end = i;
      while (before_end > 0 && t[before_end - 1].punct && t[before_end - 1].text.find_first_of(".?!") == std::string::npos) --before_end;
      size_t repl = after;
      while (repl < t.size() && t[repl].punct && t[repl].text.find_first_of(".?!") == std::string::npos) ++repl;
      if (repl >= t.size() || t[repl].punct || before_end == 0 || t[before_end - 1].punct) break;  // nothing to correct
      size_t start = clause_start(t, before_end);
      size_t cut = before_end;
      if (cue.drops_clause) {
        cut = start;
      } else {
        std::string first = lower(t[repl].text);
        size_t restart = before_end;
        // Only a recent occurrence marks a restart; unpunctuated dictation is one long clause, and an
        // occurrence sentences back would swallow everything in between.
        size_t window_start = before_end > start + kRestartWindow ? before_end - kRestartWindow : start;
        for (size_t k = before_end; k-- > window_start;) {
          if (!t[k].punct && lower(t[k].text) == first) { restart = k; break; }
        }
        if (restart < before_end) {
          cut = restart;
        } else {
          cut = before_end - 1;
          if (cut > start && determiners().count(lower(t[cut - 1].text)) && determiners().count(first)) --cut;
        }
      }
      t.erase(t.begin() + static_cast<long>(cut), t.begin() + static_cast<long>(repl));
      i = cut > 0 ? cut - 1 : 0;
      break;
    }
  }
}

void remove_fillers_and_stutters(std::vector<Token>& t, const RefineOptions& o, const Vocabulary* v) {
  std::vector<Token> out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    const Token& tok = t[i];
    if (!tok.punct && !is_protected(tok, o, v) && fillers().count(lower(tok.text))) {
      // "um, so" → "so": the comma that set the filler off goes with it.
      if (i + 1 < t.size() && t[i + 1].punct && t[i + 1].text == ",") ++i;
      continue;
    }
    if (!tok.punct && !out.empty() && !out.back().punct && !is_protected(tok, o, v)) {
      std::string w = lower(tok.text);
      if (w == lower(out.back().text) && !deliberate_doubles().count(w)) continue;
    }
    if (tok.punct && !out.empty() && out.back().punct) {
      // Keep the stronger mark of two adjacent runs: a sentence end wins over a comma.
      if (is_terminal(tok)) out.back() = tok;
      continue;
    }
    if (tok.punct && out.empty()) continue;
    out.push_back(tok);
  }
  t = std::move(out);
}

bool is_question_start(const std::vector<Token>& t, size_t s, const RefineOptions& o, const Vocabulary* v) {
  static const std::unordered_set<std::string> wh = {"what", "why", "how", "who", "whom", "whose", "where", "when", "which"};
  static const std::unordered_set<std::string> aux = {"can", "could", "would", "will", "should", "shall", "do", "does", "did", "is", "are", "was", "were", "have", "has", "may", "might"};
  static const std::unordered_set<std::string> subj = {"you", "we", "i", "it", "they", "he", "she", "there", "this", "that"};
  if (s >= t.size() || t[s].punct || is_protected(t[s], o, v)) return false;
  std::string w = lower(t[s].text);
  if (wh.count(w)) return true;
  return aux.count(w) && s + 1 < t.size() && !t[s + 1].punct && subj.count(lower(t[s + 1].text));
}

void capitalise_and_punctuate(std::vector<Token>& t, const RefineOptions& o, const Vocabulary* v) {
  // End marks for the sentences that lack one.
  std::vector<Token> out;
  size_t sentence = 0;
  auto close_sentence = [&]() {
    if (out.size() > sentence && !out.back().punct) {
      out.push_back({is_question_start(out, sentence, o, v) ? "?" : ".", true});
    } else if (out.size() > sentence && out.back().punct && !is_terminal(out.back())) {
      out.back().text.assign(1, is_question_start(out, sentence, o, v) ? '?' : '.');
    }
  };
  for (size_t i = 0; i < t.size(); ++i) {
    out.push_back(t[i]);
    if (is_terminal(t[i])) sentence = out.size();
  }
  close_sentence();
  t = std::move(out);

  bool start = true;
  for (auto& tok : t) {
    if (tok.punct) {
      if (is_terminal(tok)) start = true;
      continue;
    }
    bool prot = is_protected(tok, o, v);
    std::string w = lower(tok.text);
    if (!prot && (w == "i" || w.rfind("i'", 0) == 0)) tok.text[0] = 'I';
    if (start && !prot) tok.text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(tok.text[0])));
    start = false;
  }
}

std::string join(const std::vector<Token>& t) {
  std::string out;
  for (const auto& tok : t) {
    if (!out.empty() && !tok.punct) out += ' ';
    out += tok.text;
  }
  return out;
}

}  // namespace

bool looks_technical(std::string_view s) {
  if (s.empty()) return false;
  if (s.find("://") != std::string_view::npos) return true;
  size_t dashes = s.find_first_not_of('-');
  if (dashes > 0 && dashes != std::string_view::npos && std::isalpha(static_cast<unsigned char>(s[dashes]))) return true;
  int upper = 0, letters = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isdigit(c) || c == '_' || c == '/' || c == '\\' || c == '@' || c == '#') return true;
    // A dot between characters: "app.tsx", "v1.2", "e.g" (hyphenated English words are left alone).
    if (c == '.' && i > 0 && i + 1 < s.size()) return true;
    if (std::isalpha(c)) {
      ++letters;
      if (std::isupper(c)) {
        ++upper;
        if (i > 0 && std::islower(static_cast<unsigned char>(s[i - 1]))) return true;  // camelCase
      }
    }
  }
  return letters >= 2 && upper == letters;  // "API", "JSON"
}

Vocabulary load_vocabulary(const std::string& path) {
  Vocabulary v;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t end = line.find_first_of(" \t(");
    if (end == 0 || line.empty()) continue;
    v.insert(lower(line.substr(0, end)));
  }
  return v;
}

std::string refine_transcript(std::string_view raw, const RefineOptions& o, const Vocabulary* vocab) {
  std::vector<Token> t = tokenize(raw);
  if (o.self_correction) apply_self_corrections(t, o, vocab);
  if (o.smart_cleanup) {
    remove_fillers_and_stutters(t, o, vocab);
    if (!t.empty()) capitalise_and_punctuate(t, o, vocab);
  }
  return join(t);
}

}  // namespace qm
