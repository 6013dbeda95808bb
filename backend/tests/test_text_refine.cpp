/*
 * Checks the transcript refiner against a table of raw utterances and expected text under
 * different option sets, then tests vocabulary-based protection of unknown words, the
 * technical-token classifier and loading a pronunciation dictionary into a vocabulary. The table
 * rows flow through `refine_transcript` one by one, so a new rule is covered by adding a row
 * rather than a test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "text_refine.h"

namespace {

// One table row: a label shown on failure, the raw words, the options to refine with and the exact
// text expected back.
struct RefineCase {
  const char* name;
  const char* raw;
  qm::RefineOptions options;
  const char* expected;
};

// The flags are positional; the cases show that the third flag is the one that keeps identifiers
// from being capitalised (compare the `npm.cmd` row).
constexpr qm::RefineOptions kAll{true, true, true};
constexpr qm::RefineOptions kCleanupOnly{true, false, true};
constexpr qm::RefineOptions kCorrectionOnly{false, true, true};
constexpr qm::RefineOptions kNoTechnical{true, true, false};
constexpr qm::RefineOptions kNone{false, false, false};

// Row order does not matter: each row is refined on its own, with no state carried between calls.
const RefineCase kCases[] = {
    {"capitalises and ends a plain utterance", "we are going to the park", kAll, "We are going to the park."},
    {"standalone i and its contractions", "i think i'm late and i've missed it", kAll,
     "I think I'm late and I've missed it."},
    {"fillers go, with the comma that set them off", "um, so uh we should erm ship it", kAll, "So we should ship it."},
    {"stutters collapse case-insensitively", "the the The report is is ready", kAll, "The report is ready."},
    {"deliberate doubles stay", "that is very very good", kAll, "That is very very good."},
    {"wh-question gets a question mark", "what time is the meeting", kAll, "What time is the meeting?"},
    {"auxiliary plus subject is a question", "can you send me the file", kAll, "Can you send me the file?"},
    {"imperative is not a question", "do the dishes", kAll, "Do the dishes."},
    {"existing punctuation is kept and each sentence capitalised", "hello there. how are you? fine", kAll,
     "Hello there. How are you? Fine."},
    {"trailing comma becomes the end mark", "send it now,", kAll, "Send it now."},
    {"blanks are normalised", "  lots   of\tspace  ", kAll, "Lots of space."},
    {"no wait replaces the last word", "meet me at three no wait four o'clock", kAll, "Meet me at four o'clock."},
    {"i mean restarts at the repeated word", "send it to john i mean send it to mary", kAll, "Send it to mary."},
    {"correction brings its own determiner", "book a table no wait a room", kAll, "Book a room."},
    {"cue set off by commas", "call bob, no wait, call alice", kAll, "Call alice."},
    {"scratch that withdraws the clause", "buy milk. buy eggs scratch that buy bread", kAll, "Buy milk. Buy bread."},
    {"an old occurrence is not a restart", "ship on monday then we test and deploy the build on friday no wait monday",
     kAll, "Ship on monday then we test and deploy the build on monday."},
    {"cue at the very end corrects nothing", "that is what i mean", kAll, "That is what I mean."},
    {"correction off keeps the cue", "meet at three no wait four", kCleanupOnly, "Meet at three no wait four."},
    {"correction alone leaves case and fillers", "um meet at three no wait four", kCorrectionOnly, "um meet at four"},
    {"technical terms are not touched", "app.tsx imports react-dom from node_modules", kAll,
     "app.tsx imports react-dom from node_modules."},
    {"identifiers are not treated as stutters", "set MAX_SIZE MAX_SIZE to 10", kAll, "Set MAX_SIZE MAX_SIZE to 10."},
    {"acronyms and camelCase survive", "the API calls getUserName", kAll, "The API calls getUserName."},
    {"without preservation a leading identifier is capitalised", "npm.cmd runs", kNoTechnical, "Npm.cmd runs."},
    {"everything off returns the words unchanged", "um the the thing", kNone, "um the the thing"},
    {"empty stays empty", "   ", kAll, ""},
    {"only fillers gives nothing", "um uh", kAll, ""},
};

TEST(TextRefine, RulesTable) {
  for (const auto& c : kCases) {
    // The streamed name identifies which row failed, since every row runs inside this single test.
    EXPECT_EQ(qm::refine_transcript(c.raw, c.options), c.expected) << c.name;
  }
}

TEST(TextRefine, VocabularyProtectsUnknownLowerCaseWords) {
  qm::Vocabulary vocab = {"apply", "the", "config", "then", "restart"};
  // Default options are used here, and the expected results show they capitalise and end sentences
  // while leaving unknown lower-case words as spoken.
  qm::RefineOptions o;
  // "kubectl" is no English word the vocabulary knows, so it keeps its spelling at the sentence start.
  EXPECT_EQ(qm::refine_transcript("kubectl apply the config", o, &vocab), "kubectl apply the config.");
  // Every word of this sentence is in the vocabulary, so the sentence start is capitalised as
  // usual.
  EXPECT_EQ(qm::refine_transcript("then restart", o, &vocab), "Then restart.");
  o.preserve_technical = false;
  // With preservation off, the vocabulary no longer protects the unknown word and it is
  // capitalised.
  EXPECT_EQ(qm::refine_transcript("kubectl apply the config", o, &vocab), "Kubectl apply the config.");
}

TEST(TextRefine, LooksTechnical) {
  struct {
    const char* token;
    bool technical;
  } cases[] = {{"API", true},       {"getUser", true}, {"a.b", true},  {"v2", true},     {"snake_case", true},
               {"http://x", true}, {"--force", true}, {"src/x", true}, {"hello", false}, {"Hello", false},
               {"well-known", false}, {"I", false},  {"don't", false}};
  // The streamed token names the failing case; note that hyphenated words and contractions count
  // as ordinary words, not technical ones.
  for (const auto& c : cases) EXPECT_EQ(qm::looks_technical(c.token), c.technical) << c.token;
}

TEST(TextRefine, LoadsPronunciationDictionary) {
  // The process id in the name keeps parallel test processes from writing the same temporary file.
  auto path = std::filesystem::temp_directory_path() / ("qm-vocab-" + std::to_string(::getpid()) + ".dict");
  {
    std::ofstream out(path);
    // The `hello(2)` line is an alternate pronunciation of the same word, and the blank line must
    // be skipped, so only two words are expected.
    out << "hello HH AH L OW\nhello(2) HH EH L OW\nWorld W ER L D\n\n";
  }
  auto v = qm::load_vocabulary(path.string());
  std::filesystem::remove(path);
  // Two entries show that the alternate-pronunciation marker is stripped and `World` is
  // lower-cased to join the set.
  EXPECT_EQ(v.size(), 2u);
  EXPECT_TRUE(v.count("hello"));
  EXPECT_TRUE(v.count("world"));
  // A file that cannot be opened gives an empty vocabulary rather than an exception.
  EXPECT_TRUE(qm::load_vocabulary("/nonexistent/file.dict").empty());
}

}  // namespace
