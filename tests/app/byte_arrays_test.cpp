// Large messages keep long lists of byte values compact. Whatever the text, the result must be the one the full
// parse gives: the same JSON once the lists are expanded, the same decoded arguments and the same error texts,
// and plug-ins that do not read the compact form see numbers.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/byte_arrays.h"
#include "app/commands.h"
#include "app/plugins.h"
#include "dictation/focus_capture.h"

namespace quillmar::app {
namespace {

// Long lists have 3000 elements, which the cases below expect to be stored compactly. With values
// taken modulo 256, every byte value from 0 to 255 appears several times.
constexpr std::size_t kBig = 3000;

// "[0,1,...,n-1]" with values modulo 256 (so 255 is in it from 256 elements on), `tail` written before the ']'.
std::string byte_list(std::size_t n, const std::string& tail = "", const std::string& sep = ",") {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    // The separator goes only between elements and `tail` is appended as is, so it must bring its
    // own comma. For example, byte_list(3, ",9") is "[0,1,2,9]", byte_list(0) is "[]", and
    // byte_list(kBig, ",") ends in a trailing comma.
    if (i) text += sep;
    text += std::to_string(i % 256);
  }
  return text + tail + "]";
}

// A long list with `item` written in its middle.
std::string byte_list_with(const std::string& item) {
  // The first half loses its ']' and the second half its '[', giving "[0,...,219,item,0,1,...]".
  // That list has 3001 elements with `item` at index 1500. The second half starts again at 0,
  // because 1499 % 256 is 219.
  std::string head = byte_list(kBig / 2);
  head.pop_back();
  return head + "," + item + "," + byte_list(kBig / 2).substr(1);
}

// Built once and shared by every test. Any text that changes it copies it first.
const std::string kList = byte_list(kBig);

TEST(ByteArraysTest, ParsesLikeTheFullParse) {
  // These two lists sit on either side of the threshold: exactly kCompactByteArrayMin elements
  // must become compact, and one fewer must not.
  const std::string at_min = byte_list(kCompactByteArrayMin);
  const std::string below_min = byte_list(kCompactByteArrayMin - 1);
  std::string spaced = byte_list(kBig, "", " ,\t\r\n ");
  spaced = "[ \n" + spaced.substr(1, spaced.size() - 2) + " \n]";
  // A single non-byte value anywhere keeps its whole list as numbers. In "255 then 256", 3000 good
  // values and a 255 do not help once a 256 follows. Duplicate keys resolve to the later value, as
  // in the full parse, so an earlier compact list must not survive a later plain 1. "lists of
  // lists" still expects compact lists, because the good lists become compact while the one ending
  // in 256 stays as numbers.
  struct Case {
    const char* name;
    std::string text;
    bool compact;  // whether a compact list is expected in the result
  } cases[] = {
      {"list in an object", R"({"cmd":"x","args":{"audioData":)" + kList + "}}", true},
      {"top-level list", kList, true},
      {"as many elements as the threshold", at_min, true},
      {"one element fewer", below_min, false},
      {"255 then 256", byte_list(kBig, ",255,256"), false},
      {"a negative number", byte_list_with("-1"), false},
      {"minus zero", byte_list_with("-0"), false},
      {"a fraction", byte_list(kBig, ",1.5"), false},
      {"an exponent", byte_list(kBig, ",1e2"), false},
      {"a whole number written as a fraction", byte_list(kBig, ",1.0"), false},
      {"null inside", byte_list_with("null"), false},
      {"a string inside", byte_list_with(R"("7")"), false},
      {"a boolean inside", byte_list(kBig, ",true"), false},
      {"a list inside", byte_list(kBig, ",[1]"), false},
      {"an object inside", byte_list(kBig, ",{}"), false},
      {"spaces, tabs and newlines", spaced, true},
      {"empty lists", R"({"a":[],"b":[ ],"c":[[]],"d":[[],[]]})", false},
      {"empty lists beside a long one", R"({"a":[],"b":)" + kList + R"(,"c":[[ ]]})", true},
      {"lists of lists", "[" + kList + ",[" + kList + ",[" + byte_list(kBig, ",256") + "]]]", true},
      {"nested objects", R"({"a":{"b":{"c":)" + kList + R"(,"d":[1,2]},"e":)" + kList + "}}", true},
      {"a long list deep inside lists and objects",
       std::string(1500, '[') + "{\"a\":[[]," + kList + "]}" + std::string(1500, ']'), true},
      {"objects in lists beside a long list", R"({"a":)" + kList + R"(,"s":[{},{"x":[{}]},{"y":{}},{}],"t":{"u":{}}})",
       true},
      {"a later key of the same name wins", R"({"a":)" + kList + R"(,"a":)" + byte_list(kBig + 1) + "}", true},
      {"a later key of the same name that is not a list", R"({"a":)" + kList + R"(,"a":1})", false},
      {"the list's text inside a string", R"({"s":")" + kList + R"("})", false},
      {"after an escaped quote, still in the string", R"({"s":"a\")" + kList + R"("})", false},
      {"after an escaped backslash, out of the string", R"({"s":"a\\","l":)" + kList + "}", true},
      {"after a unicode escape", R"({"s":"\u0022","l":)" + kList + "}", true},
      {"a byte-order mark first", "\xEF\xBB\xBF" + kList, true},
      // Not JSON: the full parse refuses these, and so must this one.
      {"a leading zero", byte_list_with("01"), false},
      {"a trailing comma", byte_list(kBig, ","), false},
      {"a missing comma", byte_list_with("1 2"), false},
      {"a missing colon", R"({"a")" + kList + "}", false},
      {"a list as a key", "{" + kList + ":1}", false},
      {"a list after a value", "{\"a\":1 " + kList + "}", false},
      {"an unclosed list", kList.substr(0, kList.size() - 1), false},
      {"an unclosed object", R"({"a":)" + kList, false},
      {"an unclosed string before", R"({"a":"x,"b":)" + kList + "}", false},
      {"an unclosed string after", R"({"a":)" + kList + R"(,"b":"x})", false},
      {"two values", kList + " " + kList, false},
      {"text after the value", kList + "x", false},
      {"a control character in a string", "{\"s\":\"a\x01\",\"l\":" + kList + "}", false},
      {"invalid UTF-8 in a string", "{\"s\":\"\xff\",\"l\":" + kList + "}", false},
      {"a backslash at the very end", R"({"s":")" + kList + "\\", false},
      {"an unknown word", "[tru," + kList + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing false as the third argument makes the full parse return a discarded value instead of
    // throwing, so refused texts can be compared rather than caught.
    Json full = Json::parse(c.text, nullptr, false);
    Json compact = parse_message_json(c.text);
    // Both parses must accept or refuse the same texts before their contents are compared. Each
    // refused case expects no compact list, and its two discarded values must dump alike.
    ASSERT_EQ(compact.is_discarded(), full.is_discarded());
    EXPECT_EQ(holds_byte_arrays(compact), c.compact);
    // Expanding turns each compact list back into ordinary numbers. After that, the dump must
    // match the full parse character for character, key order and nesting included.
    expand_byte_arrays(compact);
    EXPECT_FALSE(holds_byte_arrays(compact));
    EXPECT_EQ(compact.dump(), full.dump());
  }
}

template <class T>
bool same_value(const T& a, const T& b) {
  // Focus snapshots are compared through their JSON text; every other decoded type is compared
  // with ==.
  if constexpr (std::is_same_v<T, dictation::FocusSnapshot>)
    return dictation::focus_snapshot_to_json_text(a) == dictation::focus_snapshot_to_json_text(b);
  else
    return a == b;
}

// Decodes argument `v` of the message both ways: from the full parse and from the compact one.
template <class T>
void expect_same_decoding(const std::string& args_text, const char* type) {
  // Both contexts get the same command name and arguments, so only the parser differs. This
  // Json::parse throws on bad text, so every args text given here must be valid JSON.
  CommandContext full(nullptr, "play", Json::parse(args_text), false);
  CommandContext compact(nullptr, "play", parse_message_json(args_text), false);
  auto a = full.arg<T>("v");
  auto b = compact.arg<T>("v");
  // If one side fails, its message is printed: when `a` succeeded, the failure is b's.
  ASSERT_EQ(a.ok(), b.ok()) << type << ": " << (a ? b.message() : a.message());
  // On failure the two error texts must be identical. A decoder that meets a compact list must
  // fail exactly as it would on the numbers.
  if (a) EXPECT_TRUE(same_value(*a, *b)) << type;
  else EXPECT_EQ(b.message(), a.message()) << type;
}

TEST(ByteArraysTest, ArgumentsDecodeAsFromNumbers) {
  struct Case {
    const char* name;
    std::string value;
  } cases[] = {
      {"a long list", kList},
      {"255 then 256", byte_list(kBig, ",255,256")},
      {"256 first", "[256," + kList.substr(1)},
      {"-1 in the middle", byte_list_with("-1")},
      {"1.5 at the end", byte_list(kBig, ",1.5")},
      {"null in the middle", byte_list_with("null")},
      {"a string in the middle", byte_list_with(R"("x")")},
      {"an empty list", "[]"},
      {"a list of long lists", "[" + kList + "," + kList + "]"},
      {"a list of a long list and a bad one", "[" + kList + "," + byte_list(kBig, ",256") + "]"},
      {"a list of lists with null", "[" + kList + ",null]"},
      {"a long list in an object", R"({"pid":1,"a":)" + kList + "}"},
      {"a number", "7"},
      {"null", "null"},
      {"a string", R"("text")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every argument object also holds the long list "other" ahead of "v". Each value is therefore
    // decoded beside a compact sibling, and "v" can be a compact list, a plain one or not a list
    // at all.
    const std::string args = R"({"other":)" + kList + R"(,"v":)" + c.value + "}";
    // Types that never expect a list, such as bool, string and u8, are decoded too. Their type
    // errors on a compact value must read like the ones the numbers give.
    expect_same_decoding<bool>(args, "bool");
    expect_same_decoding<std::string>(args, "string");
    expect_same_decoding<std::uint8_t>(args, "u8");
    expect_same_decoding<std::uint32_t>(args, "u32");
    expect_same_decoding<std::uint64_t>(args, "u64");
    expect_same_decoding<std::optional<std::uint8_t>>(args, "optional u8");
    expect_same_decoding<std::optional<std::vector<std::uint8_t>>>(args, "optional list of u8");
    expect_same_decoding<std::vector<std::uint8_t>>(args, "list of u8");
    expect_same_decoding<std::vector<std::uint32_t>>(args, "list of u32");
    expect_same_decoding<std::vector<std::uint64_t>>(args, "list of u64");
    expect_same_decoding<std::vector<std::string>>(args, "list of strings");
    expect_same_decoding<std::vector<bool>>(args, "list of booleans");
    expect_same_decoding<std::vector<std::optional<std::uint8_t>>>(args, "list of optional u8");
    expect_same_decoding<std::vector<std::vector<std::uint8_t>>>(args, "list of lists of u8");
    expect_same_decoding<std::vector<std::optional<std::vector<std::uint32_t>>>>(args, "list of optional lists");
    expect_same_decoding<dictation::FocusSnapshot>(args, "focus snapshot");
    expect_same_decoding<std::vector<dictation::FocusSnapshot>>(args, "list of focus snapshots");
  }
}

// An argument type whose decoder reads the compact form: it tells whether it was handed one.
struct SeesCompact {
  // Stays false unless decode saw a compact list in the value it was handed.
  bool compact = false;
};

}  // namespace

template <>
struct ArgDecoder<SeesCompact> {
  static constexpr bool optional = false;
  // Setting reads_byte_arrays marks this decoder as one that accepts the compact form. decode just
  // reports holds_byte_arrays for its input, so `compact` shows whether routing handed the payload
  // over unexpanded.
  static constexpr bool reads_byte_arrays = true;
  static Result<SeesCompact> decode(const Json& v) { return SeesCompact{holds_byte_arrays(v)}; }
};

namespace {

TEST(ByteArraysTest, PluginsThatDoNotReadTheCompactFormSeeNumbers) {
  Router router;
  // One grant lets window "main" call both plug-in commands, so the two handlers differ only in
  // how they read the payload.
  router.capabilities.push_back({"test", {"main"}, {}, {"plugin:plain|look", "plugin:raw|look"}});
  Json seen_plain;
  std::optional<bool> seen_raw;
  Plugin plain{"plain", {}, Json()};
  plain.commands.add({"look", CommandKind::Sync, [&](CommandContext& c) -> Result<Json> {
                        // The Json decoder does not read the compact form, so this copy must come
                        // with plain numbers.
                        seen_plain = c.field<Json>("payload").value();
                        return Json(nullptr);
                      }});
  Plugin raw{"raw", {}, Json()};
  raw.commands.add({"look", CommandKind::Sync, [&](CommandContext& c) -> Result<Json> {
                      seen_raw = c.field<SeesCompact>("payload")->compact;
                      return Json(nullptr);
                    }});
  router.plugins["plain"] = plain;
  router.plugins["raw"] = raw;

  // The payload holds a long list directly, under "samples", and inside another list, under
  // "parts", so expansion must reach nested lists.
  const std::string text = R"({"event":"clip","payload":{"samples":)" + kList + R"(,"parts":[)" + kList + "]}}";
  for (const char* command : {"plugin:plain|look", "plugin:raw|look"}) {
    Invocation inv;
    inv.command = command;
    // The args are parsed again for each command because the invocation is moved into
    // route_invocation.
    inv.args = parse_message_json(text);
    inv.window_label = "main";
    inv.page_url = "quillmar://localhost/index.html";
    inv.reply = std::make_shared<Reply>(nullptr);
    route_invocation(nullptr, router, std::move(inv));
  }
  EXPECT_FALSE(holds_byte_arrays(seen_plain));
  // The plain plug-in sees exactly the payload that the full parse of the same text yields.
  EXPECT_EQ(seen_plain.dump(), Json::parse(text)["payload"].dump());
  ASSERT_TRUE(seen_raw.has_value());
  // The raw plug-in was given the compact form, which shows that routing expands only for decoders
  // that cannot read it.
  EXPECT_TRUE(*seen_raw);
}

TEST(ByteArraysTest, PluginArgumentsThatAreThemselvesALongListFailAsNumbers) {
  // The file plug-in reads the compact form, but only inside its argument object: arguments that are a list
  // must fail in it with the text the page's numbers give.
  Router router;
  router.capabilities.push_back({"test", {"main"}, {}, {"plugin:fs|write_file"}});
  router.plugins["fs"] = fs_plugin(std::make_shared<SaveGrants>());
  // `answer` is read as soon as route_invocation returns. It stays null unless the reply callback
  // runs before then.
  auto answer_for = [&](Json args) {
    Json answer;
    Invocation inv;
    inv.command = "plugin:fs|write_file";
    inv.args = std::move(args);
    inv.window_label = "main";
    inv.page_url = "quillmar://localhost/index.html";
    inv.reply = std::make_shared<Reply>([&](bool ok, const Json& v) { answer = {{"ok", ok}, {"value", v}}; });
    route_invocation(nullptr, router, std::move(inv));
    return answer;
  };
  // The three shapes are a long list as the whole arguments, a list holding a long list, and an
  // object whose "path" is a long list.
  for (const std::string& args : {kList, "[" + kList + "]", R"({"path":)" + kList + "}"}) {
    const std::string text = R"({"cmd":"plugin:fs|write_file","args":)" + args + "}";
    Json full = answer_for(Json::parse(text)["args"]);
    Json compact = answer_for(parse_message_json(text)["args"]);
    // The full parse must fail for each shape, so an equal compact answer shows the same failure
    // text, not success.
    EXPECT_FALSE(full["ok"].get<bool>());
    EXPECT_EQ(compact.dump(), full.dump());
  }
}

TEST(ByteArraysTest, FileDataFromTheCompactFormIsTheSame) {
  // The three lists are a valid one, one with 256 at the end and one with -1 in the middle. The
  // two invalid ones must fail with the same message as the numbers give.
  for (const std::string& list : {kList, byte_list(kBig, ",256"), byte_list_with("-1")}) {
    auto args_text = R"({"data":)" + list + "}";
    auto full = decode_file_data(Json::parse(args_text)["data"]);
    auto compact = decode_file_data(parse_message_json(args_text)["data"]);
    ASSERT_EQ(compact.ok(), full.ok());
    if (full) EXPECT_EQ(*compact, *full);
    else EXPECT_EQ(compact.message(), full.message());
  }
  // A compact list decodes to one byte per element: 3000 elements give 3000 bytes.
  EXPECT_EQ(decode_file_data(parse_message_json(R"({"data":)" + kList + "}")["data"])->size(), kBig);
}

// Random messages built from the pieces where a scan of the text could part ways with the parser: strings with
// brackets, escapes and surrogates, lists at and around the threshold with one odd element, whitespace JSON
// does and does not allow, a byte-order mark, comments, and texts cut, changed or extended at a random place.
class MessageMaker {
 public:
  // A fixed seed makes the same sequence of messages on every run, so a failure can be reproduced
  // by its index.
  explicit MessageMaker(std::uint64_t seed) : rng_(seed) {}

  std::string message() {
    // About one message in 30 starts with a byte-order mark.
    std::string text = (pick(30) == 0 ? "\xEF\xBB\xBF" : "") + space() + value(4) + space();
    static const char kEdits[] = {'[', ']', '{', '}', '"', ',', ':', '0', ' ', 'x', '\\', '/', '\0', '\xff', '\f', '-', '.', 'e'};
    const char edit = kEdits[pick(sizeof kEdits)];
    // Cases 0 to 3 cut, replace, insert or erase one character at a random place, and case 4
    // appends junk or a second value. Cases 5 to 7 keep the built text, so three in eight messages
    // are left unchanged.
    switch (pick(8)) {
      case 0: text.resize(pick(text.size())); break;
      case 1: text[pick(text.size())] = edit; break;
      case 2: text.insert(text.begin() + static_cast<std::ptrdiff_t>(pick(text.size())), edit); break;
      case 3: text.erase(text.begin() + static_cast<std::ptrdiff_t>(pick(text.size()))); break;
      case 4: text += pick(2) ? "x" : " 1"; break;
      default: break;
    }
    return text;
  }

 private:
  // n = 0 yields 0 instead of building a distribution from 0 to n - 1, which would wrap to the
  // largest size_t.
  std::size_t pick(std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_) : 0; }

  // Mostly JSON whitespace; now and then something that is not (form feed, NBSP, vertical tab, comments).
  std::string space(bool odd = true) {
    static const char* const kSpaces[] = {"", "", "", " ", "\t", "\n", "\r\n", "  ",
                                          "\f", "\xC2\xA0", "\v", "/**/", "//x\n"};
    // The first eight entries are JSON whitespace. With `odd`, one call in 200 picks from all 13,
    // so about one in 520 calls yields text JSON forbids.
    return kSpaces[odd && pick(200) == 0 ? pick(13) : pick(8)];
  }

  std::string number() {
    static const char* const kOdd[] = {"00", "01", "-0", "1e2", "255.0", "256", "-1", "0.0", "1E0", "007",
                                       "+1", "1000", "2550", "0e0", "-", "99999999999999999999"};
    // One number in 2000 comes from kOdd. It mixes valid JSON that is no byte ("256", "1e2", "-0")
    // with text JSON refuses ("00", "+1", "-").
    if (pick(2000) == 0) return kOdd[pick(16)];
    return std::to_string(pick(256));
  }

  std::string text_value() {
    static const char* const kPieces[] = {"a", "[", "]", "[1,2]", "\\\"", "\\\\", "\\\\\\\"[",
                                          "\\ud83d\\ude00", "\\u005b", "\\/", "\\n", "\xC3\xA9",
                                          // not JSON inside a string:
                                          "\\ud800", "\\x", "\t", "\\u00", "\"[1"};
    std::string text = "\"";
    // A string gets 0 to 3 pieces. One piece in 40 may come from the last five, which are invalid
    // inside a string; the rest mix brackets, escaped quotes and backslashes into valid strings.
    for (std::size_t i = pick(4); i > 0; --i) text += kPieces[pick(40) ? pick(12) : pick(17)];
    return text + "\"";
  }

  // A list of byte values, `odd` ones with one other value somewhere in it.
  std::string list(std::size_t n, bool odd) {
    // When `other` is n or n + 1 it never matches i < n, and value(1) can return a byte itself. So
    // an `odd` list does not always hold a non-byte element.
    const std::size_t other = odd ? pick(n + 1) : n + 1;
    std::string text = "[" + space();
    for (std::size_t i = 0; i < n; ++i) {
      // Spacing between elements stays valid JSON; otherwise a 5000-element list, with about 10000
      // spaces, would almost never parse.
      if (i) text += space(false) + "," + space(false);
      text += i == other ? value(1) : number();
    }
    return text + space() + "]";
  }

  std::string value(int depth) {
    // The lengths cover 0, 1 and 3, one below, at and one above the threshold, and 2000 and 5000.
    static const std::size_t kLengths[] = {0, 1, 3, kCompactByteArrayMin - 1, kCompactByteArrayMin,
                                           kCompactByteArrayMin + 1, 2000, 5000};
    // At depth 0 only numbers, strings, words and short lists are made, which ends the recursion.
    // Above it, two cases in nine give long byte lists, one a nested list and two an object.
    switch (depth <= 0 ? pick(4) : pick(9)) {
      case 0: return number();
      case 1: return text_value();
      case 2: return pick(2) ? "true" : "null";
      case 3: return list(pick(4), false);
      case 4:
      case 5: return list(kLengths[pick(8)], pick(4) == 0);
      case 6: {
        std::string text = "[" + space();
        for (std::size_t i = 0, n = pick(4); i < n; ++i) text += (i ? "," : "") + space() + value(depth - 1) + space();
        return text + "]";
      }
      default: {
        std::string text = "{" + space();
        for (std::size_t i = 0, n = pick(4); i < n; ++i)
          text += (i ? "," : "") + space() + text_value() + space() + ":" + space() + value(depth - 1) + space();
        return text + "}";
      }
    }
  }

  std::mt19937_64 rng_;
};

TEST(ByteArraysTest, RandomMessagesParseLikeTheFullParse) {
  MessageMaker maker(20261213);
  std::size_t valid = 0, compact = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = maker.message();
    Json full = Json::parse(text, nullptr, false);
    Json parsed = parse_message_json(text);
    // The first mismatch stops the test and prints the message's index and its first 300
    // characters.
    ASSERT_EQ(parsed.is_discarded(), full.is_discarded()) << "message " << i << ": " << text.substr(0, 300);
    if (full.is_discarded()) continue;
    ++valid;
    compact += holds_byte_arrays(parsed);
    expand_byte_arrays(parsed);
    ASSERT_EQ(parsed.dump(), full.dump()) << "message " << i << ": " << text.substr(0, 300);
  }
  // The mix must keep exercising both sides: texts that parse, with and without compact lists.
  EXPECT_GT(valid, 400u);
  EXPECT_GT(compact, 100u);
  EXPECT_LT(compact, valid);
}

}  // namespace
}  // namespace quillmar::app
