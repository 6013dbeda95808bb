// The byte arrays are found by a quick scan over the text and taken out of it before the JSON parser sees it:
// each one is replaced by `[]`, the parser reads the (now small) rest, and the bytes are put back in place of
// those empty arrays as the parser finishes them. Arrays are matched by their position among all arrays in the
// text, which the scan and the parser count alike because the scan follows strings the way the parser's lexer
// does. Replacing a well-formed array of numbers by another array leaves every other part of the text, and so
// every parse error, where it was.
#include "app/byte_arrays.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quillmar::app {
namespace {

using Json = nlohmann::json;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the array opening at `p` (at '[') if it holds only integers 0..255 written as the parser reads them:
// no sign, fraction, exponent or leading zero. Answers the position after its ']', or nullptr when the array is
// anything else (the parser then reads it as it always did).
const char* read_byte_array(const char* p, const char* end, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  ++p;
  while (p < end && is_space(*p)) ++p;
  if (p < end && *p == ']') return p + 1;
  for (;;) {
    if (p == end || !is_digit(*p)) return nullptr;
    unsigned value = static_cast<unsigned>(*p++ - '0');
    if (value != 0) {
      while (p < end && is_digit(*p)) {
        value = value * 10 + static_cast<unsigned>(*p++ - '0');
        if (value > 255) return nullptr;
      }
    }
    // After a number only a separator may follow: a digit after a lone 0, '.', 'e' and the rest are the parser's.
    while (p < end && is_space(*p)) ++p;
    if (p == end) return nullptr;
    bytes.push_back(static_cast<std::uint8_t>(value));
    if (*p == ']') return p + 1;
    if (*p != ',') return nullptr;
    ++p;
    while (p < end && is_space(*p)) ++p;
  }
}

struct ByteRun {
  std::size_t begin;    // offset of '['
  std::size_t end;      // offset after ']'
  std::size_t ordinal;  // how many arrays open before it in the text
  std::vector<std::uint8_t> bytes;
};

std::vector<ByteRun> find_byte_runs(std::string_view text) {
  std::vector<ByteRun> runs;
  std::vector<std::uint8_t> bytes;
  const char* const start = text.data();
  const char* const end = start + text.size();
  const char* p = start;
  std::size_t ordinal = 0;
  while (p < end) {
    char c = *p;
    if (c == '"') {
      // A string ends at the first quote not escaped by a backslash; what is inside is never an array.
      ++p;
      while (p < end && *p != '"') p += (*p == '\\' && end - p > 1) ? 2 : 1;
      if (p < end) ++p;
      continue;
    }
    if (c != '[') {
      ++p;
      continue;
    }
    const char* after = read_byte_array(p, end, bytes);
    if (after && bytes.size() >= kCompactByteArrayMin) {
      runs.push_back({static_cast<std::size_t>(p - start), static_cast<std::size_t>(after - start), ordinal,
                      std::move(bytes)});
      bytes = {};
    }
    ++ordinal;
    // A byte array holds no other array or string: continue after it. Anything else is read from its inside.
    p = after ? after : p + 1;
  }
  return runs;
}

// Builds the value the way the plain parse does and puts each run's bytes in place of its empty array. The
// replaced arrays hold nothing, so they close in the order they open: the next one to fill is always
// runs[next]. (nlohmann's callback parser would do the same, but it searches a container for discarded
// elements each time an object inside it closes, which is quadratic in a list of many objects.)
class RunFiller {
 public:
  RunFiller(Json& root, std::vector<ByteRun>& runs) : root_(root), runs_(runs) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return add(Json(v)); }
  bool string(Json::string_t& v) { return add(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return add(Json(std::move(v))); }

  bool start_object(std::size_t) {
    containers_.push_back(place(Json(Json::value_t::object)));
    return true;
  }
  bool key(Json::string_t& name) {
    // A repeated key overwrites the earlier value, as in the plain parse.
    element_ = &containers_.back()->get_ref<Json::object_t&>()[name];
    return true;
  }
  bool end_object() {
    containers_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    containers_.push_back(place(Json(Json::value_t::array)));
    open_.push_back(ordinal_++);
    return true;
  }
  bool end_array() {
    std::size_t closing = open_.back();
    open_.pop_back();
    if (next_ < runs_.size() && runs_[next_].ordinal == closing)
      *containers_.back() = Json::binary(std::move(runs_[next_++].bytes));
    containers_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool add(Json&& v) {
    place(std::move(v));
    return true;
  }
  Json* place(Json&& v) {
    if (containers_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    if (containers_.back()->is_array()) {
      auto& items = containers_.back()->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *element_ = std::move(v);
    return element_;
  }

  Json& root_;
  std::vector<ByteRun>& runs_;
  std::vector<Json*> containers_;  // the open arrays and objects, innermost last
  std::vector<std::size_t> open_;  // ordinals of the open arrays
  Json* element_ = nullptr;        // where the value after an object's key goes
  std::size_t ordinal_ = 0;
  std::size_t next_ = 0;
};

}  // namespace

Json parse_message_json(std::string_view text) {
  std::vector<ByteRun> runs = find_byte_runs(text);
  if (runs.empty()) return Json::parse(text.begin(), text.end(), nullptr, false);

  std::string rest;
  std::size_t kept = text.size();
  for (const auto& run : runs) kept -= run.end - run.begin - 2;
  rest.reserve(kept);
  std::size_t from = 0;
  for (const auto& run : runs) {
    rest.append(text.substr(from, run.begin - from));
    rest += "[]";
    from = run.end;
  }
  rest.append(text.substr(from));

  Json result;
  RunFiller filler(result, runs);
  if (!Json::sax_parse(rest, &filler)) return Json(Json::value_t::discarded);
  return result;
}

bool holds_byte_arrays(const Json& value) {
  // Iterative, so that a deeply nested message cannot exhaust the stack here.
  std::vector<const Json*> todo{&value};
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    if (v->is_binary()) return true;
    if (v->is_structured())
      for (const auto& item : *v) todo.push_back(&item);
  }
  return false;
}

void expand_byte_arrays(Json& value) {
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_binary()) {
      Json numbers = Json::array();
      auto& items = numbers.get_ref<Json::array_t&>();
      const auto& bytes = v->get_binary();
      items.reserve(bytes.size());
      for (std::uint8_t b : bytes) items.emplace_back(static_cast<std::uint64_t>(b));
      *v = std::move(numbers);
    } else if (v->is_structured()) {
      for (auto& item : *v) todo.push_back(&item);
    }
  }
}

}  // namespace quillmar::app
