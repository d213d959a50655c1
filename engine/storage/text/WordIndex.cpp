/*
 * Keeps the word keys of a table's text fields in step with its records and answers text searches
 * from those keys. Record changes split the field texts into word lists, and ApplyWords turns the
 * words into key inserts or deletes through the host. During a batch, inserts collect in batch_
 * first, so the other operations that read, delete or re-split flush it before they start.
 * Searches go through one cached TTextSearch and intersect one key range per word. The settings
 * are loaded on first use and shared by splitting, key building and searching, which must agree on
 * them.
 */
#include "engine/storage/text/WordIndex.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/index/IndexKey.h"
#include "engine/storage/table/Record.h"
#include "engine/support/EngineError.h"

namespace vellum {

namespace {

constexpr uint8_t kStringType = 1;
constexpr uint8_t kBlobType = 3;
constexpr uint8_t kMemoSubtype = 22;

// Switches the cursor to "Sys Text" and back, also when the operation fails.
class TTextIndexScope {
 public:
  // Scopes may nest: an inner one finds the cursor already on the word index, so neither its
  // constructor nor its destructor switches, and only the outermost restores the saved index.
  explicit TTextIndexScope(TWordIndexHost& host) : host_(host), saved_(host.CurrentIndex()) {
    if (saved_ != kWordIndexSlot) host_.SetCurrentIndex(kWordIndexSlot);
  }
  ~TTextIndexScope() {
    if (saved_ != kWordIndexSlot) host_.SetCurrentIndex(saved_);
  }
  // A copy would switch the cursor back a second time, possibly in the middle of other work.
  TTextIndexScope(const TTextIndexScope&) = delete;
  TTextIndexScope& operator=(const TTextIndexScope&) = delete;

 private:
  TWordIndexHost& host_;
  uint8_t saved_;
};

// Blob fields of any other subtype get no word keys, because each record operation passes over
// fields that are neither strings nor memos.
bool IsMemo(const TTextField& field) {
  return field.type == kBlobType && field.subtype == kMemoSubtype;
}

}  // namespace

// Inserts in the order given and leaves the entries in place; InsertKeptKeys clears them
// afterwards.
void TWordIndexHost::InsertKeys(std::vector<TWordBatchEntry>& entries) {
  for (const TWordBatchEntry& entry : entries) InsertKey(entry.key, entry.record);
}

// The limit is checked after a whole record, so a pass can exceed it: with a limit of 1000 and 990
// keys kept, a record adding 30 words leads to one pass of 1020. A limit of 0 is raised to 1,
// which flushes after each record that added a key.
void TWordIndex::BeginKeyBatch(size_t keysPerPass) {
  batching_ = true;
  keysPerPass_ = std::max<size_t>(keysPerPass, 1);
}

void TWordIndex::EndKeyBatch() {
  InsertKeptKeys();
  batching_ = false;
  // Swapping with a temporary gives the buffer's memory back, where clear() would keep its
  // capacity.
  std::vector<TWordBatchEntry>().swap(batch_);
}

void TWordIndex::InsertKeptKeys() {
  if (batch_.empty()) return;
  TTextIndexScope scope(host_);
  // Taken out first: after a failure part of them may be in the index, and none is inserted
  // twice.
  std::vector<TWordBatchEntry> kept;
  kept.swap(batch_);
  host_.InsertKeys(kept);
  kept.clear();
  // The buffer is used again by the next keys of the batch.
  if (batching_) batch_.swap(kept);
}

// If reading the parameters throws, loaded_ is still false and the next call tries again. The
// locale is set first, before any stop words or character sets are read into the settings.
void TWordIndex::LoadTextIndexSettings() {
  if (loaded_) return;
  settings_.SetLocale(host_.LanguageId(), host_.SortId());
  settings_.Clear();
  TTextIndexScope scope(host_);
  // When the read reports that it found no parameters, the table works with the default settings.
  if (!ReadTextIndexParameters(host_, settings_, host_.TableName())) settings_.UseDefaults();
  loaded_ = true;
  changed_ = false;
}

void TWordIndex::SetTextIndexSettings(const TLanguageStringList* stopWords,
                                      const TCharSet& spaceChars, const TCharSet& includeChars) {
  // The kept keys were split under the settings about to be replaced, so they go into the index
  // first.
  InsertKeptKeys();
  settings_.SetLocale(host_.LanguageId(), host_.SortId());
  // A null list means no stop words at all, not the default ones.
  settings_.SetStopWords(stopWords ? stopWords->Items() : std::vector<std::string>{});
  settings_.SetSpaceChars(spaceChars);
  settings_.SetIncludeChars(includeChars);
  // Set settings are the table's from now on: a later load must not read the old ones back.
  loaded_ = true;
  changed_ = true;
}

void TWordIndex::SaveTextIndexSettings() {
  InsertKeptKeys();
  if (!changed_) return;
  TTextIndexScope scope(host_);
  WriteTextIndexParameters(host_, settings_, host_.TableName());
  // Reached only after the write returned, so a write that throws leaves the settings marked for
  // the next save.
  changed_ = false;
}

void TWordIndex::SplitWords(const char* text, size_t length, bool wildcards, TWordList& words) {
  LoadTextIndexSettings();
  // The qualification is needed because the member of the same name hides the free function.
  vellum::SplitWords(settings_, text, length, wildcards, words);
}

// Key layout: byte 0 is 1, bytes 1 and 2 hold the field number, bytes 3 to 63 the upper-cased word
// padded with zeros, and the record's number starts at byte 64. Searches build their range ends in
// the same layout, so a change here must be made in IntersectWordKeys too.
void TWordIndex::BuildWordKey(uint16_t field, const TWordList& words, int position, int32_t autoInc,
                              uint8_t* key) const {
  std::memset(key, 0, kWordKeyLength);
  key[0] = 1;
  // High byte first, so keys sort by field number: field 258 gives the bytes 1 and 2.
  key[1] = uint8_t(field >> 8);
  key[2] = uint8_t(field);
  const TTextLocale& locale = settings_.Locale();
  if (locale.Bytewise()) {
    // The list holds every word in the locale's upper case already.
    const std::string_view upper = words.UpperWord(position);
    std::memcpy(key + 3, upper.data(), upper.size());
  } else {
    const std::string_view word = words.Word(position);
    std::memcpy(key + 3, word.data(), word.size());
    locale.UpperText(reinterpret_cast<char*>(key + 3), word.size());
  }
  // Words have at most 61 characters, so they never reach byte 64.
  EncodeInt32Key(autoInc, key + 64);
}

// Expects loaded settings. A zero byte at the field's offset marks a field without a value: the
// list is then reset and the result is false. Otherwise the text starts one byte later.
bool TWordIndex::SplitStringField(const uint8_t* image, const TTextField& field, TWordList& words) {
  if (image[field.offset] == 0) {
    words.Reset(settings_.Locale());
    return false;
  }
  const char* text = reinterpret_cast<const char*>(image + field.offset + 1);
  // A text that fills the field has no terminating zero, so the length is bounded by the stored
  // length.
  vellum::SplitWords(settings_, text, strnlen(text, field.storedLength), false, words);
  return true;
}

void TWordIndex::SplitBytes(std::string_view bytes, TWordList& words) {
  vellum::SplitWords(settings_, bytes.data(), bytes.size(), false, words);
}

// Used for values whose keys are inserted. The host is told of a zero byte because the keys cover
// the bytes after it, while a search reads only those before it. The empty check comes first since
// an empty view may have no data pointer.
void TWordIndex::SplitMemoForKeys(std::string_view bytes, TWordList& words) {
  if (!bytes.empty() && std::memchr(bytes.data(), 0, bytes.size()) != nullptr)
    host_.NoteMemoWithZeroByte();
  SplitBytes(bytes, words);
}

// Inserts or deletes one key per word and returns how many, counting kept inserts as well. The
// cursor must already be on the word index, which the callers ensure with their scope. When skip
// is given, it must have one entry per word of this same list.
int TWordIndex::ApplyWords(TKeyOp op, uint16_t field, const TWordList& words, int32_t autoInc,
                           int32_t recordNumber, const std::vector<char>* skip) {
  const bool bytewise = settings_.Locale().Bytewise();
  uint8_t key[kWordKeyLength];
  int applied = 0;
  for (int i = 0; i < words.Count(); ++i) {
    if (skip && (*skip)[size_t(i)]) continue;
    // Stop words are passed over for deletes as well: they never got a key, and looking for one
    // would raise the corruption error below.
    const bool stop = bytewise ? settings_.IsUpperStopWord(words.UpperWord(i))
                               : settings_.IsStopWord(words.Word(i));
    if (stop) continue;
    // Only inserts are kept back. A delete goes to the index at once, so the callers that delete
    // flush first; a key still waiting in the batch would otherwise look missing.
    if (op == TKeyOp::kInsert && batching_) {
      TWordBatchEntry& entry = batch_.emplace_back();
      BuildWordKey(field, words, i, autoInc, entry.key);
      entry.record = recordNumber;
      ++applied;
      continue;
    }
    BuildWordKey(field, words, i, autoInc, key);
    if (op == TKeyOp::kInsert) {
      host_.InsertKey(key, recordNumber);
    } else if (!host_.DeleteKey(key)) {
      // The record's word must have a key: the index does not match the record.
      RaiseEngineError(VELLUM_INDEXCORRUPT, {.table = host_.TableName(), .index = "Sys Text"});
    }
    ++applied;
  }
  return applied;
}

void TWordIndex::IndexRecordWords(const uint8_t* image, int32_t recordNumber) {
  LoadTextIndexSettings();
  const std::vector<TTextField> fields = host_.TextIndexFields();
  // Without text fields the cursor is never switched.
  if (fields.empty()) return;
  TTextIndexScope scope(host_);
  const int32_t autoInc = AutoIncOfImage(image);
  for (const TTextField& field : fields) {
    if (field.type == kStringType) {
      if (SplitStringField(image, field, words_))
        ApplyWords(TKeyOp::kInsert, field.number, words_, autoInc, recordNumber);
    } else if (IsMemo(field)) {
      host_.OpenBlobValues(field.number, blobs_);
      for (const TOpenBlobValue& value : blobs_) {
        // Only changed values are indexed here, from their current bytes.
        if (value.field != field.number || !value.changed) continue;
        SplitMemoForKeys(value.current, words_);
        ApplyWords(TKeyOp::kInsert, field.number, words_, autoInc, recordNumber);
      }
    }
  }
  if (batch_.size() >= keysPerPass_) InsertKeptKeys();
}

void TWordIndex::RemoveRecordWords(const uint8_t* image) {
  LoadTextIndexSettings();
  InsertKeptKeys();
  const std::vector<TTextField> fields = host_.TextIndexFields();
  if (fields.empty()) return;
  TTextIndexScope scope(host_);
  const int32_t autoInc = AutoIncOfImage(image);
  for (const TTextField& field : fields) {
    if (field.type == kStringType) {
      if (SplitStringField(image, field, words_))
        ApplyWords(TKeyOp::kDelete, field.number, words_, autoInc, 0);
    } else if (IsMemo(field)) {
      host_.OpenBlobValues(field.number, blobs_);
      for (const TOpenBlobValue& value : blobs_) {
        if (value.field != field.number) continue;
        // The loaded bytes are split, not the current ones, because UpdateRecordWords also treats
        // them as the text the existing keys were made from.
        SplitBytes(value.loaded, words_);
        ApplyWords(TKeyOp::kDelete, field.number, words_, autoInc, 0);
      }
    }
  }
}

// Flags by position the words found in both lists. For the sorted lists {dog, red} and {fox, red},
// both results are {0, 1}.
void TWordIndex::MarkCommonWords(const TWordList& a, const TWordList& b, std::vector<char>& skipA,
                                 std::vector<char>& skipB) const {
  skipA.assign(size_t(a.Count()), 0);
  skipB.assign(size_t(b.Count()), 0);
  for (int i = 0; i < a.Count(); ++i) {
    int position = 0;
    if (b.Find(a.Word(i), position)) {
      skipA[size_t(i)] = 1;
      skipB[size_t(position)] = 1;
    }
  }
}

// Replaces the keys of one field's old text by those of the new one and tells whether any key
// changed. With the same number in both images, "red fox" becoming "red dog" keeps the key of
// "red", deletes one key and inserts one, so the count is 2 (given no stop words among them).
bool TWordIndex::UpdateWords(uint16_t field, TWordList& newWords, TWordList& oldWords,
                             int32_t newAutoInc, int32_t oldAutoInc, int32_t recordNumber) {
  std::vector<char> skipNew, skipOld;
  if (newAutoInc == oldAutoInc) {
    // The record keeps its identity: a word in both texts keeps its key.
    MarkCommonWords(newWords, oldWords, skipNew, skipOld);
  } else {
    // With a new number even the common words need new keys, as the number is part of each key, so
    // nothing is skipped.
    skipNew.assign(size_t(newWords.Count()), 0);
    skipOld.assign(size_t(oldWords.Count()), 0);
  }
  // The old keys carry the number the record had when they were made.
  int changed = ApplyWords(TKeyOp::kDelete, field, oldWords, oldAutoInc, 0, &skipOld);
  changed += ApplyWords(TKeyOp::kInsert, field, newWords, newAutoInc, recordNumber, &skipNew);
  return changed > 0;
}

bool TWordIndex::UpdateRecordWords(const uint8_t* newImage, const uint8_t* oldImage,
                                   int32_t recordNumber) {
  LoadTextIndexSettings();
  InsertKeptKeys();
  const std::vector<TTextField> fields = host_.TextIndexFields();
  if (fields.empty()) return false;
  TTextIndexScope scope(host_);
  const int32_t newAutoInc = AutoIncOfImage(newImage);
  const int32_t oldAutoInc = AutoIncOfImage(oldImage);
  bool changed = false;
  for (const TTextField& field : fields) {
    if (field.type == kStringType) {
      // Only a field empty in both images is passed over. If just one has a value, the other side
      // gives an empty list, and the words are all inserted or all deleted.
      if (newImage[field.offset] == 0 && oldImage[field.offset] == 0) continue;
      SplitStringField(newImage, field, words_);
      SplitStringField(oldImage, field, oldWords_);
      // The |= evaluates its right side each time; a short-circuiting || would leave later fields
      // without their update once one had changed.
      changed |= UpdateWords(field.number, words_, oldWords_, newAutoInc, oldAutoInc, recordNumber);
    } else if (IsMemo(field)) {
      // A memo that was not changed is not split at all.
      host_.OpenBlobValues(field.number, blobs_);
      for (const TOpenBlobValue& value : blobs_) {
        if (value.field != field.number || !value.changed) continue;
        SplitMemoForKeys(value.current, words_);
        SplitBytes(value.loaded, oldWords_);
        changed |=
            UpdateWords(field.number, words_, oldWords_, newAutoInc, oldAutoInc, recordNumber);
      }
    }
  }
  return changed;
}

// Inserts keys for the record's whole text and deletes nothing, so old keys have to be removed
// elsewhere.
void TWordIndex::RebuildRecordWords(const uint8_t* image, int32_t recordNumber) {
  LoadTextIndexSettings();
  InsertKeptKeys();
  const std::vector<TTextField> fields = host_.TextIndexFields();
  if (fields.empty()) return;
  TTextIndexScope scope(host_);
  const int32_t autoInc = AutoIncOfImage(image);
  for (const TTextField& field : fields) {
    if (field.type == kStringType) {
      if (SplitStringField(image, field, words_))
        ApplyWords(TKeyOp::kInsert, field.number, words_, autoInc, recordNumber);
    } else if (IsMemo(field)) {
      // The memo is read through the image, whether or not it is open or changed, unlike in the
      // update operations.
      host_.ReadBlobValue(image, field.number, blobValue_);
      SplitMemoForKeys(blobValue_, words_);
      ApplyWords(TKeyOp::kInsert, field.number, words_, autoInc, recordNumber);
    }
  }
}

// The returned object is shared: a call with another search text prepares it again, so the
// reference must not be held across searches.
TTextSearch& TWordIndex::PreparedSearch(std::string_view searchText) {
  LoadTextIndexSettings();
  // A filter tests record after record with one search text: split it once.
  if (!search_.PreparedFor(settings_, searchText)) search_.Prepare(settings_, searchText);
  return search_;
}

// Looks up each search word that is not a stop word, whether or not its keys are exact. An empty
// search finds no record here, while TextSearchMatch accepts every text for it.
void TWordIndex::TextSearchLookup(uint16_t field, std::string_view searchText, TRecordsBitmap& set,
                                  bool& restart) {
  restart = false;
  TTextSearch& search = PreparedSearch(searchText);
  // Nothing to look for (no words, or only stop words): no record matches.
  if (!IntersectWordKeys(field, search, false, set, restart) && !restart) set.ExcludeAll();
}

// String fields are never affected, since SplitStringField stops at the first zero byte just as a
// search does. A field number that is not among the text fields gives false.
bool TWordIndex::MemoKeysMayBeCut(uint16_t field) {
  if (host_.MemoWordsExact()) return false;
  for (const TTextField& f : host_.TextIndexFields())
    if (f.number == field) return IsMemo(f);
  return false;
}

TIndexAnswer TWordIndex::TextSearchAnswer(uint16_t field, std::string_view searchText) {
  const TTextSearch& search = PreparedSearch(searchText);
  return MemoKeysMayBeCut(field) ? search.MemoIndexAnswer() : search.IndexAnswer();
}

// Uses just the words whose keys find every matching record. If there are none, the set stays as
// it was, and the record test has to decide.
void TWordIndex::TextSearchNarrow(uint16_t field, std::string_view searchText, TRecordsBitmap& set,
                                  bool& restart) {
  restart = false;
  const bool asPrefixes = MemoKeysMayBeCut(field);
  IntersectWordKeys(field, PreparedSearch(searchText), true, set, restart, asPrefixes);
}

// Narrows the set to the records that have a key for each word used, and returns whether any word
// was used. If a scan fails, restart is set and the set holds only the words done so far, so it is
// not an answer.
bool TWordIndex::IntersectWordKeys(uint16_t field, const TTextSearch& search, bool keyedOnly,
                                   TRecordsBitmap& set, bool& restart, bool asPrefixes) {
  // Keys still waiting in the batch would be missed by the scans.
  InsertKeptKeys();
  TTextIndexScope scope(host_);
  TPooledRecordsBitmap work;
  (*work).SetSize(set.Size());
  const TCharOrderMap& order = host_.CharOrderMap();
  const TTextLocale& locale = settings_.Locale();
  bool used = false;
  uint8_t low[kWordKeyLength];
  uint8_t high[kWordKeyLength];
  for (const TTextSearch::TSearchWord& w : search.Words()) {
    if (w.stopWord || (keyedOnly && !(asPrefixes ? w.keyedAsPrefix : w.keyed))) continue;
    used = true;
    std::memset(low, 0, sizeof low);
    low[0] = 1;
    low[1] = uint8_t(field >> 8);
    low[2] = uint8_t(field);
    // The search word without its "*": at most 61 characters, upper-cased as keys are.
    const size_t length = std::min<size_t>(w.word.size(), TWordList::kMaxWordLength);
    if (locale.Bytewise()) {
      std::memcpy(low + 3, w.upper.data(), std::min(length, w.upper.size()));
    } else {
      std::memcpy(low + 3, w.word.data(), length);
      locale.UpperText(reinterpret_cast<char*>(low + 3), length);
    }
    // Copied before any padding, so for a whole word both ends hold the same zero-padded word and
    // the range covers that word alone.
    std::memcpy(high, low, sizeof low);
    if ((w.prefix || asPrefixes) && length > 0) {
      // Every word that begins with the prefix lies between the prefix padded with the
      // locale's lowest character and the prefix padded with its highest.
      std::memset(low + 3 + length, order[0], 61 - length);
      // For "be*" the length is 2, so 59 bytes are padded at each end. An empty prefix is not
      // padded and would span only the empty word.
      std::memset(high + 3 + length, order[255], 61 - length);
    }
    std::memset(low + 64, 0x00, 4);
    // The last four bytes run from all zeros to all ones, so the range takes in every record
    // number.
    std::memset(high + 64, 0xFF, 4);
    (*work).ExcludeAll();
    if (!host_.ScanKeyRange(low, high, *work)) {
      restart = true;
      return used;
    }
    // The scan starts from an emptied work set for each word, and intersecting the results
    // requires all words, not just one of them.
    set.IntersectWith(*work);
  }
  return used;
}

// Works on the text alone and needs no keys, so it can decide the records that TextSearchNarrow
// leaves open.
bool TWordIndex::TextSearchMatch(std::string_view searchText, std::string_view fieldText) {
  return PreparedSearch(searchText).Matches(fieldText);
}

uint32_t TWordIndex::TextOccurrences(std::string_view searchText, std::string_view fieldText) {
  return PreparedSearch(searchText).Occurrences(fieldText);
}

}  // namespace vellum
