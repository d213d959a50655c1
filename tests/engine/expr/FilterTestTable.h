// A table for filter tests and benchmarks: records kept as images in memory, their keys in a
// real in-memory index file (primary index on id, secondary indexes on num, on name and on
// name without case, "Sys Deleted", and a word index over the words field), and the filter
// host a cursor would be. Posting and deleting keep every index as the cursor would.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/expr/Filter.h"
#include "engine/storage/files/FileList.h"
#include "engine/storage/index/IndexFile.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/storage/text/IndexWordHost.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/support/LanguageCharMaps.h"

namespace vellum::filtertest {

// Fields: 1 id (integer), 2 num (integer), 3 name (string 12), 4 words (string, 60 characters
// unless the table is made with another size), 5 extra (integer, no index).
constexpr uint16_t kId = 1, kNum = 2, kName = 3, kWords = 4, kExtra = 5;

// The plain values of one record, from which the table builds its image. Only num has a flag for
// NULL; an empty words is stored as blank just as an empty name is, and id and extra always get a
// value.
struct TRow {
  int32_t id = 0;
  bool numNull = false;
  int32_t num = 0;
  std::string name;  // empty: blank
  std::string words;
  int32_t extra = 0;
};

// The session side of the index file: its page cache size.
class TTestIndexOwner : public TIndexFileOwner {
 public:
  int32_t IndexCacheBytes() const override { return cacheBytes; }
  int32_t cacheBytes = 16384;
};

// The in-memory index file, made before the word host that refers to it.
struct TIndexFileHolder {
  // The comma expression sets the cache size on the owner before the index file is constructed
  // with it, so the file cannot see the default by mistake.
  TIndexFileHolder(const std::string& name, int32_t cacheBytes)
      : holdFile((holdOwner.cacheBytes = cacheBytes,
                  std::make_unique<TIndexFile>(holdOwner, name, true, true))) {}
  // Declared before the file, because members are built in this order and the file's initialiser
  // already writes to the owner. It is also destroyed after the file.
  TTestIndexOwner holdOwner;
  std::unique_ptr<TIndexFile> holdFile;
  TKeyCursor holdCursor;
};

// Bases are built in the order listed, so the holder must stay first: the word host takes
// references to its file and cursor. Records are numbered from 1 by position, and a deleted one
// keeps its place with byte 0 of its image set.
class TFilterTestTable : private TIndexFileHolder, public TFilterHost, public TIndexFileWordHost {
 public:
  // cacheBytes: the session's index cache setting (16,384 bytes by default).
  explicit TFilterTestTable(std::string fileName = "FILTERS.IDX", bool withIndexes = true,
                            int32_t cacheBytes = 16384, uint16_t languageId = 0,
                            uint8_t wordsSize = 60)
      : TIndexFileHolder(fileName, cacheBytes),
        TIndexFileWordHost(*holdFile, holdCursor),
        keyCursor_(holdCursor),
        file_(*holdFile),
        language_(languageId),
        order_(GetCharOrderMap(languageId, 0)) {
    auto field = [](const char* name, uint8_t type, uint8_t size) {
      TFieldDescriptor f;
      f.Name.Set(name);
      f.Type = type;
      f.Size = size;
      return f;
    };
    fields_ = {field("id", ftvInteger, 0), field("num", ftvInteger, 0),
               field("name", ftvString, 12), field("words", ftvString, wordsSize),
               field("extra", ftvInteger, 0)};
    for (size_t i = 0; i < fields_.size(); ++i) fields_[i].FieldNumber = uint16_t(i + 1);
    // Lays out the fields in the record and gives its total size. This has to come before anything
    // that builds an image or a key, since both use the offsets.
    recordSize_ = LayoutRecord(fields_);
    file_.CreateIndexFile();
    if (withIndexes) {
      // The order of these calls fixes the slots: 0 is the primary index, 1 num, 2 name without
      // case, 3 name. SetRange() takes such a slot number.
      file_.StorePrimaryIndex(Index("", {kId}, true, false));
      file_.AppendIndex(Index("ByNum", {kNum}, false, false));
      file_.AppendIndex(Index("ByNameNoCase", {kName}, false, true));
      file_.AppendIndex(Index("ByName", {kName}, false, false));
    } else {
      // An empty descriptor means no primary key; the loops over the slots then skip slot 0.
      file_.StorePrimaryIndex(TIndexDescriptor{});
    }
    // The word index slot exists already, so its descriptor is read, pointed at the words field
    // and put back. This happens with or without the other indexes.
    TIndexDescriptor text = file_.ReadIndex(kTextSlot);
    text.FieldCount = 1;
    text.FieldNumbers[0] = kWords;
    file_.ReplaceIndex(kTextSlot, text);
    SetCurrentIndex(0);
  }

  TIndexDescriptor Index(const char* name, std::vector<uint16_t> numbers, bool unique,
                         bool noCase) {
    TIndexDescriptor d;
    d.Name.Set(name);
    d.Unique = unique;
    d.CaseInsensitive = noCase;
    d.FieldCount = uint8_t(numbers.size());
    int length = 0;
    for (size_t i = 0; i < numbers.size(); ++i) {
      d.FieldNumbers[i] = numbers[i];
      const TFieldDescriptor& f = fields_[numbers[i] - 1];
      // Each field takes one byte more than its value, for the blank flag. A non-unique key also
      // ends in a four-byte auto-increment number, which keeps equal values apart: a four-byte
      // integer gives 4 + 1 + 4 = 9 bytes.
      length += FieldKeyLength(f.Type, f.Size) + 1;
    }
    d.KeyLength = int16_t(length + (unique ? 0 : 4));
    return d;
  }

  std::vector<uint8_t> Image(const TRow& row, int32_t autoInc) const {
    // All zeros means a live record whose fields are all blank; the helpers below set a field's
    // flag byte together with its value.
    std::vector<uint8_t> image(size_t(recordSize_), 0);
    // Bytes 5 to 8 hold the auto-increment number that ends the non-unique keys.
    std::memcpy(image.data() + 5, &autoInc, 4);
    auto setInt = [&](uint16_t n, int32_t v) {
      image[fields_[n - 1].Offset] = 1;
      std::memcpy(image.data() + fields_[n - 1].Offset + 1, &v, 4);
    };
    auto setText = [&](uint16_t n, const std::string& v) {
      if (v.empty()) return;
      const TFieldDescriptor& f = fields_[n - 1];
      image[f.Offset] = 1;
      // Cuts a text longer than the field, and leaves zeros after a shorter one.
      std::memcpy(image.data() + f.Offset + 1, v.data(), std::min<size_t>(v.size(), f.Size));
    };
    setInt(kId, row.id);
    if (!row.numNull) setInt(kNum, row.num);
    setText(kName, row.name);
    setText(kWords, row.words);
    setInt(kExtra, row.extra);
    return image;
  }

  // Appends a record in the next slot, with its keys and words; its record number.
  int32_t Post(const TRow& row) {
    const int32_t r = int32_t(images_.size()) + 1;
    // The image is stored first because InsertKeys() reads it from the list by record number.
    images_.push_back(Image(row, nextAutoInc_++));
    InsertKeys(r);
    file_.IncRecordCount();
    return r;
  }

  // The record must be live, since its keys are looked up from the image as it stands. The image
  // stays in the list, so other record numbers do not move.
  void Delete(int32_t r) {
    std::vector<uint8_t>& image = images_[size_t(r - 1)];
    // Choosing an index also changes the layout of the shared cursor, so the previous choice is
    // put back afterwards.
    const uint8_t saved = current_;
    for (int slot = 0; slot <= file_.SecondaryCount(); ++slot) {
      if (slot == 0 && file_.NoPrimaryKey()) continue;
      SetCurrentIndex(uint8_t(slot));
      std::vector<uint8_t> key(keyCursor_.Layout.keyLength);
      BuildKey(keyCursor_.Layout, image, key.data());
      file_.DeleteKey(keyCursor_, key.data());
    }
    SetCurrentIndex(kDeletedSlot);
    uint8_t key[kDeletedKeyLength];
    BuildDeletedKey(image, key);
    // This key depends on the deleted flag, so the old one is removed while byte 0 is still 0.
    // Setting the flag first would build a key that the index does not hold.
    file_.DeleteKey(keyCursor_, key);
    image[0] = 1;
    BuildDeletedKey(image, key);
    file_.InsertKey(keyCursor_, key, r);
    SetCurrentIndex(saved);
    // Only the flag byte has changed, so the text is still in the image and its words can be found
    // and removed.
    words_.RemoveRecordWords(image.data());
    file_.DecRecordCount();
  }

  bool Live(int32_t r) const { return images_[size_t(r - 1)][0] == 0; }
  const std::vector<uint8_t>& ImageOf(int32_t r) const { return images_[size_t(r - 1)]; }
  // Counts reads through ReadFilterRecord() only; ImageOf() lets a test look at a record without
  // changing the count.
  int64_t RecordReads() const { return reads_; }
  void ResetReads() { reads_ = 0; }
  TIndexFile& File() { return file_; }
  TWordIndex& Words() { return words_; }

  // A range over an index (both bounds inclusive, full keys).
  void SetRange(int slot, const TRow& low, const TRow& high) {
    rangeLayout_ = file_.KeyLayoutOf(slot, fields_, language_, 0);
    // The buffers have the greatest key length, so any layout fits and unused bytes are zero.
    rangeLow_.assign(kMaxKeyLength, 0);
    rangeHigh_.assign(kMaxKeyLength, 0);
    BuildKey(rangeLayout_, Image(low, 0), rangeLow_.data());
    BuildKey(rangeLayout_, Image(high, 0), rangeHigh_.data());
    // The auto-increment number that ends a non-unique key takes its lowest / highest value.
    if (!rangeLayout_.unique) {
      // With num from 10 to 19, the bounds become 10 with the lowest number and 19 with the
      // highest, so all records with num = 19 fall inside whatever their own number is.
      std::memset(rangeLow_.data() + rangeLayout_.keyLength - 4, 0, 4);
      std::memset(rangeHigh_.data() + rangeLayout_.keyLength - 4, 0xFF, 4);
    }
    // This only changes what the host reports; a visible set already computed stays as it is until
    // it is recomputed.
    range_ = true;
  }
  void CancelRange() { range_ = false; }

  // Called before each record read; true makes the read report changes by another opener.
  std::function<bool()> changesOnRead;

  // TFilterHost
  std::string_view FilterDatabaseName() const override { return "Memory"; }
  std::string_view FilterTableName() const override { return "book"; }
  uint16_t FilterLanguageId() const override { return language_; }
  uint16_t FilterSortId() const override { return 0; }
  TIndexFile& FilterIndexFile() override { return file_; }
  std::span<const TFieldDescriptor> FilterFields() const override { return fields_; }
  int32_t RecordSlots() override { return int32_t(images_.size()); }
  int32_t FilterRecordSize() const override { return recordSize_; }
  bool ReadFilterRecord(int32_t r, std::vector<uint8_t>& image, bool& deleted) override {
    // An interrupted read leaves image and deleted untouched and is not counted.
    if (changesOnRead && changesOnRead()) return false;
    ++reads_;
    image = images_.at(size_t(r - 1));
    deleted = image[0] != 0;
    return true;
  }
  std::vector<uint16_t> WordIndexFields() override { return {kWords}; }
  TIndexAnswer FilterTextSearchAnswer(uint16_t field, std::string_view searchText) override {
    return words_.TextSearchAnswer(field, searchText);
  }
  void FilterTextSearchNarrow(uint16_t field, std::string_view searchText, TRecordsBitmap& set,
                              bool& restart) override {
    words_.TextSearchNarrow(field, searchText, set, restart);
  }
  bool RangeActive() const override { return range_; }
  const TKeyLayout& RangeLayout() const override { return rangeLayout_; }
  const uint8_t* RangeLowKey() const override { return rangeLow_.data(); }
  const uint8_t* RangeHighKey() const override { return rangeHigh_.data(); }

  // TExpressionOwner
  uint16_t FieldCount() const override { return uint16_t(fields_.size()); }
  const TFieldDescriptor& FieldDefinition(uint16_t number) const override {
    return fields_.at(number - 1);
  }
  bool GetField(uint16_t number, const uint8_t* image, uint8_t* value) override {
    const TFieldDescriptor& f = fields_.at(number - 1);
    // Returns true for a blank field and then leaves value untouched, so the caller must check the
    // result before using it.
    if (image[f.Offset] == 0) return true;
    std::memcpy(value, image + f.Offset + 1, f.StoredLength);
    return false;
  }
  // The table has no blob fields, so there is nothing to read.
  void ReadBlobValue(const uint8_t*, uint16_t, std::string& value) override { value.clear(); }
  bool TextSearchMatch(std::string_view searchText, std::string_view fieldText) override {
    // A NULL column comes as an empty view without data, which the word splitter's memchr
    // must not see.
    if (fieldText.data() == nullptr) fieldText = std::string_view("", 0);
    return words_.TextSearchMatch(searchText, fieldText);
  }
  uint32_t TextOccurrences(std::string_view searchText, std::string_view fieldText) override {
    return words_.TextOccurrences(searchText, fieldText);
  }

  // TWordIndexHost
  std::string_view TableName() const override { return "book"; }
  uint16_t LanguageId() const override { return language_; }
  uint16_t SortId() const override { return 0; }
  const TCharOrderMap& CharOrderMap() const override { return order_; }
  std::vector<TTextField> TextIndexFields() const override {
    // Gives the word index the place of the text within an image, so it can read words without
    // going through GetField().
    const TFieldDescriptor& f = fields_[kWords - 1];
    return {{kWords, ftvString, 0, f.Offset, f.StoredLength}};
  }
  uint8_t CurrentIndex() const override { return current_; }
  // Slot and layout change together, because keys are built and searched with the cursor's layout;
  // setting current_ alone would use the keys of another index.
  void SetCurrentIndex(uint8_t slot) override {
    current_ = slot;
    keyCursor_.Layout = file_.KeyLayoutOf(slot, fields_, language_, 0);
  }
  void OpenBlobValues(uint16_t, std::vector<TOpenBlobValue>& values) override { values.clear(); }

 private:
  // Mirrors Delete(): a key added here must be built in the same way there, or the deletion will
  // not find it.
  void InsertKeys(int32_t r) {
    const std::vector<uint8_t>& image = images_[size_t(r - 1)];
    const uint8_t saved = current_;
    for (int slot = 0; slot <= file_.SecondaryCount(); ++slot) {
      if (slot == 0 && file_.NoPrimaryKey()) continue;
      SetCurrentIndex(uint8_t(slot));
      std::vector<uint8_t> key(keyCursor_.Layout.keyLength);
      BuildKey(keyCursor_.Layout, image, key.data());
      file_.InsertKey(keyCursor_, key.data(), r);
    }
    // A new record's flag byte is 0, so it enters this index as not deleted.
    SetCurrentIndex(kDeletedSlot);
    uint8_t key[kDeletedKeyLength];
    BuildDeletedKey(image, key);
    file_.InsertKey(keyCursor_, key, r);
    SetCurrentIndex(saved);
    words_.IndexRecordWords(image.data(), r);
  }

  // These two refer to members of the private base, which is built earlier and outlives them.
  TKeyCursor& keyCursor_;
  TIndexFile& file_;
  uint16_t language_ = 0;
  TCharOrderMap order_;
  std::vector<TFieldDescriptor> fields_;
  int32_t recordSize_ = 0;
  // Record r is at position r - 1. Entries are not removed, so record numbers stay valid after a
  // deletion.
  std::vector<std::vector<uint8_t>> images_;
  int32_t nextAutoInc_ = 1;
  uint8_t current_ = 0;
  int64_t reads_ = 0;
  bool range_ = false;
  TKeyLayout rangeLayout_;
  std::vector<uint8_t> rangeLow_, rangeHigh_;
  // Declared last, so the other members exist when it is given this object as its host, and it is
  // destroyed before them.
  TWordIndex words_{*this};
};

}  // namespace vellum::filtertest
