/*
 * Reads the typed search in one scan from left to right. Each round skips blanks, takes an
 * optional minus, cuts out a quoted or bare stretch and splits it into words; the words then
 * decide whether the part is stored or dropped. Stop words are flagged rather than removed, so the
 * word offsets still count them. The limit on search words is checked last, so parts and notes are
 * filled in even when the error is set.
 */
#include "app/ReaderQuery.h"

#include "engine/storage/text/TextIndexSettings.h"
#include "engine/storage/text/TextSearch.h"

namespace kelvane {

namespace {

bool Blank(char c) {
  // Compared as unsigned, because a signed char would make bytes from 0x80 up negative and so
  // split words at accented letters.
  return static_cast<unsigned char>(c) <= ' ';
}

// A term as a note quotes it. Plain double quotes: the 8-bit book encodings share no other.
std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// The words of one part under the book's word rules, upper-cased, with their offsets; `at` is
// where the part's text begins in the typed text.
std::vector<TQueryWord> WordsOf(std::string_view text, size_t at,
                                const vellum::TTextIndexSettings& settings) {
  std::vector<TQueryWord> words;
  uint32_t offset = 0;
  vellum::ForEachUpperWord(settings, text.data(), text.size(), true,
                           [&](std::string_view key, size_t start, size_t end) {
                             TQueryWord w;
                             // Counts stop words too, so a phrase keeps the distances between its
                             // words.
                             w.offset = offset++;
                             // For -"to be" the part's text begins at 2 and "be" at 3 within it,
                             // so its start in the typed text is 5.
                             w.start = at + start;
                             w.end = at + end;
                             w.upper.assign(key);
                             w.raw.assign(text.substr(start, end - start));
                             // "kern*" becomes KERN with prefix set. Prefix words skip the stop
                             // word test, so they are searched for even when the letters before
                             // the star spell a stop word.
                             if (!w.upper.empty() && w.upper.back() == '*') {
                               w.upper.pop_back();
                               w.prefix = true;
                             } else {
                               w.stop = settings.IsUpperStopWord(w.upper);
                             }
                             words.push_back(std::move(w));
                           });
  return words;
}

bool OnlyStopWords(const std::vector<TQueryWord>& words) {
  for (const TQueryWord& w : words)
    if (!w.stop) return false;
  return true;
}

}  // namespace

TReaderQuery ParseReaderQuery(std::string_view typed, const vellum::TTextIndexSettings& settings) {
  TReaderQuery query;
  size_t at = 0;
  const size_t end = typed.size();
  // Every round moves `at` forward by at least one character, which is what ends the loop.
  while (at < end) {
    if (Blank(typed[at])) {
      ++at;
      continue;
    }
    bool excluded = false;
    if (typed[at] == '-') {
      size_t dashes = 0;
      while (at + dashes < end && typed[at + dashes] == '-') ++dashes;
      const size_t next = at + dashes;
      if (next == end || Blank(typed[next])) {
        query.notes.push_back(
            "A lone \"-\" leaves nothing out: write -word to leave out the pages holding a word.");
        at = next;
        continue;
      }
      if (dashes > 1) {
        // Without a later blank the find gives npos; the length is then still far too large and
        // substr cuts it at the end of the text.
        std::string term(typed.substr(next, typed.find_first_of(" \t\r\n", next) - next));
        query.notes.push_back(Quoted(std::string(dashes, '-') + term) + " was read as " +
                              Quoted("-" + term) + ".");
      }
      excluded = true;
      at = next;
    }
    TQueryPart part;
    part.excluded = excluded;
    size_t textAt = at;
    if (typed[at] == '"') {
      textAt = at + 1;
      part.phrase = true;
      const size_t close = typed.find('"', at + 1);
      const size_t stop = close == std::string_view::npos ? end : close;
      part.text.assign(typed.substr(at + 1, stop - at - 1));
      if (close == std::string_view::npos)
        query.notes.push_back("The closing quote was missing, so " + Quoted(part.text) +
                              " was searched as a phrase.");
      at = close == std::string_view::npos ? end : close + 1;
    } else {
      // A bare term also ends at a quote, so foo"bar baz" gives the word foo and then a phrase.
      // Minus signs inside the term are simply part of it.
      size_t stop = at;
      while (stop < end && !Blank(typed[stop]) && typed[stop] != '"') ++stop;
      part.text.assign(typed.substr(at, stop - at));
      at = stop;
    }
    part.words = WordsOf(part.text, textAt, settings);
    // Text made only of characters the rules drop holds no word; storing it would break the rule
    // that every part has one.
    if (part.words.empty()) {
      if (part.phrase) query.notes.push_back("An empty phrase (\"\") was ignored.");
      continue;
    }
    // A term left out that the rules split into several words leaves out the pages holding
    // them one after another, as it stands in the text ("-apt-get").
    if (part.excluded && part.words.size() > 1) part.phrase = true;
    // Bare stop words that are not left out stay as a part: they still take up positions in the
    // query.
    if (OnlyStopWords(part.words) && (part.excluded || part.phrase)) {
      query.notes.push_back(Quoted(part.text) + (part.excluded ? " is" : " holds only words") +
                            " too common to " + (part.excluded ? "leave out" : "search for") +
                            " (the guide does not search for such words); it was ignored.");
      continue;
    }
    query.parts.push_back(std::move(part));
  }

  // Repeated words count each time, and so do words left out.
  int searchWords = 0;
  for (const TQueryPart& part : query.parts)
    for (const TQueryWord& w : part.words)
      if (!w.stop) ++searchWords;
  if (searchWords > kMaxSearchWords)
    query.error = "A search can hold at most " + std::to_string(kMaxSearchWords) +
                  " words to search for; this one holds " + std::to_string(searchWords) +
                  ". Please search for fewer words.";
  return query;
}

// Phrases go in as loose words; their order is checked later by the ranker.
std::string TReaderQuery::IncludedText() const {
  std::string text;
  for (const TQueryPart& part : parts) {
    if (part.excluded) continue;
    if (!text.empty()) text += ' ';
    text += part.text;
  }
  return text;
}

// Also true for a term such as "-apt-get", which the parser turned into a phrase.
bool TReaderQuery::HasPhrase() const {
  for (const TQueryPart& part : parts)
    if (part.phrase) return true;
  return false;
}

bool TReaderQuery::HasExclusion() const {
  for (const TQueryPart& part : parts)
    if (part.excluded) return true;
  return false;
}

}  // namespace kelvane
