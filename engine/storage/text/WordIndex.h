// TWordIndex: a cursor's side of its table's full-text word index.
//
// A table can keep a word index ("Sys Text", index slot 32) over up to 16 string and memo
// fields: every distinct word of each such field of each record is one key. This class holds
// the table's word settings once loaded (TTextIndexSettings), keeps the word keys in step
// with the records (index, update, remove, rebuild), and answers text searches: through the
// index (TextSearchLookup) and on one record's text (TextSearchMatch, TextOccurrences).
//
// Key of a word (68 bytes, compared by the index file's "Sys Text" rule):
//
//   | offset | width | meaning                                                          |
//   |--------|-------|------------------------------------------------------------------|
//   | 0      | 1     | 1                                                                |
//   | 1      | 2     | field number, unsigned 16-bit big-endian                         |
//   | 3      | 61    | the word upper-cased under the table's locale, zero-padded       |
//   | 64     | 4     | the record's auto-increment number: big-endian, top bit inverted |
//
// The leaf entry's pointer is the record number. How often a word occurs is not stored.
//
// Ownership: owned by one cursor, which implements TWordIndexHost for it and outlives it.
// Thread use: the cursor's thread.
// Invariants:
//   1. Once loaded (or set), the settings are not read again from the table until the
//      cursor closes; Changed() says whether SaveTextIndexSettings has something to write.
//   2. Every operation that switches the cursor to "Sys Text" restores the index that was
//      current, also when it fails.
//   3. A word that is a stop word never gets a key and is never looked up.
//   4. Keys kept by a key batch reach the index before any other key operation, search or
//      settings change of this word index, and when the batch ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/text/CharSet.h"
#include "engine/storage/text/TextIndexParameters.h"
#include "engine/storage/text/TextIndexSettings.h"
#include "engine/storage/text/TextSearch.h"
#include "engine/storage/text/WordList.h"
#include "engine/support/LanguageStringList.h"
#include "engine/support/Locale.h"
#include "engine/support/RecordsBitmap.h"

namespace vellum {

// The index slot of "Sys Text".
constexpr uint8_t kWordIndexSlot = 32;
constexpr int kWordKeyLength = 68;

// A key waiting in a key batch (TWordIndex::BeginKeyBatch): the key, then the record number.
struct TWordBatchEntry {
  uint8_t key[kWordKeyLength];
  int32_t record;
};
static_assert(sizeof(TWordBatchEntry) == kWordKeyLength + sizeof(int32_t));

// A field of the word index as its records hold it.
struct TTextField {
  uint16_t number;  // field number
  uint8_t type;     // 1 string, 3 BLOB (subtype 22 memo)
  uint8_t subtype;
  uint16_t offset;        // of the null-flag byte in the record image
  uint16_t storedLength;  // value bytes after the null flag
};

// One BLOB value the cursor has open for the current record.
struct TOpenBlobValue {
  uint16_t field;
  bool changed;
  std::string_view current;  // the value now
  std::string_view loaded;   // the value as it was loaded (kept for word-indexed fields)
};

// What the word index needs from the cursor that owns it; the parameter pages of "Sys Text"
// come through the TParameterPages side.
class TWordIndexHost : public TParameterPages {
 public:
  virtual std::string_view TableName() const = 0;
  virtual uint16_t LanguageId() const = 0;
  virtual uint16_t SortId() const = 0;
  // The table's character order map (entry 0 the lowest character, 255 the highest).
  virtual const TCharOrderMap& CharOrderMap() const = 0;
  // The fields of the "Sys Text" descriptor in descriptor order.
  virtual std::vector<TTextField> TextIndexFields() const = 0;

  virtual uint8_t CurrentIndex() const = 0;
  virtual void SetCurrentIndex(uint8_t slot) = 0;

  // Key operations on the current index, which is "Sys Text" whenever the word index calls.
  virtual void InsertKey(const uint8_t* key, int32_t recordNumber) = 0;
  // Inserts keys in any order (each entry of kWordBatchEntrySize bytes: the key, then its
  // record number as int32 in host order); the entries may be reordered. By default one
  // InsertKey each; an index file sorts them into index order and inserts them in one pass.
  virtual void InsertKeys(std::vector<TWordBatchEntry>& entries);
  // False when the key is not in the index (nothing changes then).
  virtual bool DeleteKey(const uint8_t* key) = 0;
  // Adds the pointer of every entry from the first key not less than low up to and including
  // high to the set; nothing when low > high. False when a page fetch took in changes by
  // another opener: the scan stopped and the caller must start again.
  virtual bool ScanKeyRange(const uint8_t* low, const uint8_t* high, TRecordsBitmap& set) = 0;

  // The BLOB values of a field that the cursor has open for the current record.
  virtual void OpenBlobValues(uint16_t field, std::vector<TOpenBlobValue>& values) = 0;
  // Opens the field's value of the record image from the BLOB file, copies it out and closes
  // it again; failures are raised with their codes.
  virtual void ReadBlobValue(const uint8_t* image, uint16_t field, std::string& value) = 0;

  // Whether the table knows that no memo value whose words are in the index holds a zero
  // byte (TDataTable::MemoWordsExact): the keys of its memos are then exactly the words a
  // search reads. Not known by default.
  virtual bool MemoWordsExact() const { return false; }
  // Told when a memo value holding a zero byte goes into the index.
  virtual void NoteMemoWithZeroByte() {}
};

class TWordIndex {
 public:
  explicit TWordIndex(TWordIndexHost& host) : host_(host) {}

  // Loads the table's settings on the first call (later calls do nothing): the stored chain,
  // or the defaults when the table has none. The current index is restored afterwards.
  void LoadTextIndexSettings();
  // Replaces the settings (no stop words when stopWords is null) and marks them changed.
  void SetTextIndexSettings(const TLanguageStringList* stopWords, const TCharSet& spaceChars,
                            const TCharSet& includeChars);
  // Writes the settings into the parameter chain when they are marked changed.
  void SaveTextIndexSettings();
  // Requires: LoadTextIndexSettings or SetTextIndexSettings ran.
  const TTextIndexSettings& TextIndexSettings() const { return settings_; }
  bool Loaded() const { return loaded_; }
  bool Changed() const { return changed_; }

  // Key batch: from BeginKeyBatch on, the keys of new records (IndexRecordWords) are kept and
  // inserted in index order, keysPerPass at a time and when the batch ends: the index then
  // holds the same keys as with one insert each, in fuller pages, at a fraction of the page
  // reads and writes. Any other word-key operation inserts the kept keys first. The cursor
  // that owns the index opens a batch only where no other cursor or opener reads the keys
  // meanwhile (TDataCursor::BeginWordKeyBatch).
  static constexpr size_t kKeyBatchSize = size_t(1) << 19;
  void BeginKeyBatch(size_t keysPerPass = kKeyBatchSize);
  // Inserts the kept keys and ends the batch (also when there is none).
  void EndKeyBatch();
  bool InKeyBatch() const { return batching_; }
  size_t KeptKeys() const { return batch_.size(); }
  // Inserts the kept keys now; the batch stays open.
  void InsertKeptKeys();

  // Splits a text under the table's settings (loaded first).
  void SplitWords(const char* text, size_t length, bool wildcards, TWordList& words);

  // Adds the words of a new record (its image and the changed open memo values) with the
  // record number as pointer.
  void IndexRecordWords(const uint8_t* image, int32_t recordNumber);
  // Changes the keys of a record from the old image's words to the new image's; only the
  // words that differ cost key operations while the auto-increment number stays. True when
  // any key was removed or inserted.
  bool UpdateRecordWords(const uint8_t* newImage, const uint8_t* oldImage, int32_t recordNumber);
  // Removes the words of a record; memo words are those of the values as loaded. A key that
  // is not in the index raises VELLUM_INDEXCORRUPT.
  void RemoveRecordWords(const uint8_t* image);
  // Adds the words of a record during an in-place rebuild; memo values are read from the
  // BLOB file.
  void RebuildRecordWords(const uint8_t* image, int32_t recordNumber);

  // Narrows set to the records whose field holds every search word that is not a stop word
  // (a trailing "*" making a word a prefix); empties it when there is no such word. restart
  // is set when the index changed under the scan; set is then incomplete.
  void TextSearchLookup(uint16_t field, std::string_view searchText, TRecordsBitmap& set,
                        bool& restart);
  // How far the keys of the field answer TEXTSEARCH with the search text exactly
  // (TIndexAnswer, TextSearch.h). Over a memo field the keys narrow at best, unless the table
  // knows that none of its memo values holds a zero byte (TWordIndexHost::MemoWordsExact): the
  // test reads a memo's text only up to its first zero byte while the keys hold the words of
  // the whole value (TTextSearch::MemoIndexAnswer).
  TIndexAnswer TextSearchAnswer(uint16_t field, std::string_view searchText);
  // Narrows set to the records whose field holds every search word that the keys answer
  // (over a memo field whose keys may be cut, every record that may hold it: each word is
  // looked up as a prefix); leaves it as it is when there is none. restart as for
  // TextSearchLookup.
  void TextSearchNarrow(uint16_t field, std::string_view searchText, TRecordsBitmap& set,
                        bool& restart);
  // TEXTSEARCH and TEXTOCCURS on one record's text.
  bool TextSearchMatch(std::string_view searchText, std::string_view fieldText);
  uint32_t TextOccurrences(std::string_view searchText, std::string_view fieldText);

  // The key of the word at position of a list (see the table above).
  void BuildWordKey(uint16_t field, const TWordList& words, int position, int32_t autoInc,
                    uint8_t* key) const;

 private:
  enum class TKeyOp { kInsert, kDelete };

  TTextSearch& PreparedSearch(std::string_view searchText);
  // Intersects set with the records of each search word that is not a stop word (with
  // keyedOnly, of each word the keys answer exactly, or with asPrefixes, of each word whose
  // keys as a prefix find every text holding it, looked up so); false when no word was looked
  // up.
  bool IntersectWordKeys(uint16_t field, const TTextSearch& search, bool keyedOnly,
                         TRecordsBitmap& set, bool& restart, bool asPrefixes = false);
  // Whether the field is a memo whose keys may have been split past a zero byte.
  bool MemoKeysMayBeCut(uint16_t field);
  // Splits a memo value whose words go into the index, telling the host when it holds a
  // zero byte.
  void SplitMemoForKeys(std::string_view bytes, TWordList& words);
  // Splits a string field's text from an image; false when the field is blank.
  bool SplitStringField(const uint8_t* image, const TTextField& field, TWordList& words);
  void SplitBytes(std::string_view bytes, TWordList& words);
  // Inserts or deletes the keys of every word of the list that is not a stop word (and not
  // skipped); returns how many.
  int ApplyWords(TKeyOp op, uint16_t field, const TWordList& words, int32_t autoInc,
                 int32_t recordNumber, const std::vector<char>* skip = nullptr);
  // Drops the words the two lists share (marks them in the skip flags).
  void MarkCommonWords(const TWordList& a, const TWordList& b, std::vector<char>& skipA,
                       std::vector<char>& skipB) const;
  bool UpdateWords(uint16_t field, TWordList& newWords, TWordList& oldWords, int32_t newAutoInc,
                   int32_t oldAutoInc, int32_t recordNumber);

  TWordIndexHost& host_;
  TTextIndexSettings settings_;
  bool loaded_ = false;
  bool changed_ = false;
  TTextSearch search_;
  TWordList words_;
  TWordList oldWords_;
  std::vector<TOpenBlobValue> blobs_;
  std::string blobValue_;
  bool batching_ = false;
  size_t keysPerPass_ = kKeyBatchSize;
  std::vector<TWordBatchEntry> batch_;
};

}  // namespace vellum
