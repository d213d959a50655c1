// A table for expression tests and benchmarks: field definitions laid out as the table header
// lays them out, record images built field by field, memo values kept in memory, and the
// word tests of a real TWordIndex with the default word settings. It stands in for the data
// cursor behind TExpressionOwner.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/storage/cursor/ExpressionOwner.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/storage/text/WordIndex.h"

namespace vellum::testing {

// Builds record images in memory and answers an expression's field reads from them, so no data
// file is needed. The constructor numbers and lays out the fields; a test then takes a blank
// image, fills it through the setters and hands it to the readers, which rely on the same offsets.
// Memo text stays in this object and the image holds only a reference, so an image with memos can
// be read back only through the table that filled it. Word tests go to a real word index, which
// uses this same object as its host through private inheritance.
class TFakeExpressionTable : public TExpressionOwner, private TWordIndexHost {
 public:
  // Fields are given without offsets; they are laid out here.
  explicit TFakeExpressionTable(std::vector<TFieldDescriptor> fields) : fields_(std::move(fields)) {
    // Field numbers start at 1, so every lookup by number subtracts 1 to index the vector.
    for (size_t i = 0; i < fields_.size(); ++i) fields_[i].FieldNumber = uint16_t(i + 1);
    recordSize_ = LayoutRecord(fields_);
  }

  static TFieldDescriptor Field(const std::string& name, uint8_t type, uint8_t subType = 0,
                                uint8_t size = 0, uint8_t decimals = 0) {
    TFieldDescriptor field;
    field.Name.Set(name);
    field.Type = type;
    field.SubType = subType;
    field.Size = size;
    field.Decimals = decimals;
    return field;
  }

  // All bytes zero means each field starts as NULL, except an auto-increment field, which has no
  // NULL flag and reads as 0.
  std::vector<uint8_t> NewImage() const { return std::vector<uint8_t>(size_t(recordSize_), 0); }

  uint16_t Number(std::string_view name) const {
    for (const TFieldDescriptor& f : fields_)
      if (SameName(f.Name.Get(), name)) return f.FieldNumber;
    throw std::logic_error("no field " + std::string(name));
  }

  // Sets a field's value in the image from its storage bytes (a text without terminator).
  void Set(std::vector<uint8_t>& image, std::string_view name, std::string_view bytes) {
    const TFieldDescriptor& f = fields_[Number(name) - 1];
    // An auto-increment value lives in bytes 5 to 8 of the image, not at the field's offset.
    // Exactly four bytes are copied, so the caller must pass at least four.
    if (IsAutoIncField(f)) {
      std::memcpy(image.data() + 5, bytes.data(), 4);
      return;
    }
    // The byte at the field's offset is the NULL flag, nonzero when a value is present; the value
    // starts one byte later.
    image[f.Offset] = 1;
    uint8_t* value = image.data() + f.Offset + 1;
    // Clearing first removes the tail of an earlier, longer value: "ab" over "wxyz" leaves "ab"
    // followed by zeros.
    std::memset(value, 0, f.StoredLength);
    if (f.Type == ftvBlob) {
      memos_.emplace_back(bytes);
      // The size after appending is a reference counted from 1: the first memo stored gets 1 and
      // sits at index 0. Setting a memo again appends a new entry and leaves the old one in place.
      const int32_t reference = int32_t(memos_.size());
      std::memcpy(value, &reference, 4);
      return;
    }
    std::memcpy(value, bytes.data(), std::min<size_t>(bytes.size(), f.StoredLength));
  }
  template <class T>
  void SetValue(std::vector<uint8_t>& image, std::string_view name, T value) {
    // The raw bytes of T are stored without conversion, so T must have the field's storage type;
    // an int written to a double field would leave the wrong bits.
    Set(image, name, std::string_view(reinterpret_cast<const char*>(&value), sizeof(T)));
  }

  int BlobReads() const { return blobReads_; }

  // TExpressionOwner
  uint16_t FieldCount() const override { return uint16_t(fields_.size()); }
  const TFieldDescriptor& FieldDefinition(uint16_t number) const override {
    return fields_.at(number - 1);
  }
  // Returns true for NULL and then leaves the value buffer untouched. For a memo it delivers only
  // the four-byte reference.
  bool GetField(uint16_t number, const uint8_t* image, uint8_t* value) override {
    const TFieldDescriptor& f = fields_.at(number - 1);
    if (IsAutoIncField(f)) {
      std::memcpy(value, image + 5, 4);
      return false;
    }
    if (image[f.Offset] == 0) return true;
    std::memcpy(value, image + f.Offset + 1, f.Type == ftvBlob ? 4 : f.StoredLength);
    return false;
  }
  void ReadBlobValue(const uint8_t* image, uint16_t number, std::string& value) override {
    const TFieldDescriptor& f = fields_.at(number - 1);
    // Counted before the NULL check, so reading a NULL memo also raises BlobReads.
    ++blobReads_;
    value.clear();
    if (image[f.Offset] == 0) return;
    int32_t reference = 0;
    std::memcpy(&reference, image + f.Offset + 1, 4);
    value = memos_.at(size_t(reference - 1));
  }
  bool TextSearchMatch(std::string_view searchText, std::string_view fieldText) override {
    return words_.TextSearchMatch(searchText, fieldText);
  }
  uint32_t TextOccurrences(std::string_view searchText, std::string_view fieldText) override {
    return words_.TextOccurrences(searchText, fieldText);
  }
  int32_t LastAutoIncValue(std::string_view tableName) override {
    return SameName(tableName, "book") ? 41 : 0;
  }

  TWordIndex& WordIndex() { return words_; }

 private:
  // TWordIndexHost: a table without a stored word index, so the default settings hold.
  std::string_view TableName() const override { return "book"; }
  uint16_t LanguageId() const override { return 0; }
  uint16_t SortId() const override { return 0; }
  const TCharOrderMap& CharOrderMap() const override { return order_; }
  std::vector<TTextField> TextIndexFields() const override { return {}; }
  uint8_t CurrentIndex() const override { return currentIndex_; }
  void SetCurrentIndex(uint8_t slot) override { currentIndex_ = slot; }
  void InsertKey(const uint8_t*, int32_t) override { Unexpected(); }
  bool DeleteKey(const uint8_t*) override { Unexpected(); }
  bool ScanKeyRange(const uint8_t*, const uint8_t*, TRecordsBitmap&) override { Unexpected(); }
  void OpenBlobValues(uint16_t, std::vector<TOpenBlobValue>&) override {}
  int32_t FirstParameterPage() override { return 0; }
  void SetFirstParameterPage(int32_t) override { Unexpected(); }
  int32_t AllocatePage() override { Unexpected(); }
  void ReadPage(int32_t, uint8_t&, int32_t&, TParameterData&) override { Unexpected(); }
  void WritePage(int32_t, uint8_t, int32_t, const TParameterData&) override { Unexpected(); }
  // Being noreturn lets the bool and int32_t overrides above call it without a return statement.
  [[noreturn]] static void Unexpected() { throw std::logic_error("not used by expressions"); }

  std::vector<TFieldDescriptor> fields_;
  int32_t recordSize_ = 0;
  std::vector<std::string> memos_;
  int blobReads_ = 0;
  TCharOrderMap order_ = [] {
    TCharOrderMap map{};
    // Each byte maps to itself, so characters order by byte value. The counter is an int because a
    // uint8_t would wrap at 255 and never end the loop.
    for (int i = 0; i < 256; ++i) map[size_t(i)] = uint8_t(i);
    return map;
  }();
  uint8_t currentIndex_ = 0;
  // Members are initialized in declaration order, so keeping this last means the fields and order
  // map that the host methods return exist before the index receives the host.
  TWordIndex words_{*this};
};

}  // namespace vellum::testing
