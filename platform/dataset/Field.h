// TField and its descendants: one column of a data set, read and written by type.
//
// A field does not hold its value: it asks its data set for the value of the active record
// (TDataSet::GetFieldData / SetFieldData) in the field's native form, and converts it. The
// native forms are those of the engine's record images, so a data set over the engine copies
// them straight:
//
//   type                                   native value                     DataSize
//   ftString ftFixedChar ftWideString ftGuid  zero-terminated 8-bit text        Size + 1
//   ftSmallint                              int16                             2
//   ftInteger ftAutoInc                     int32                             4
//   ftWord                                  uint16                            2
//   ftBoolean                               uint16, 0 or 1                    2
//   ftLargeint                              int64                             8
//   ftFloat ftCurrency ftBCD                double                            8
//   ftDate                                  int32 day number, 0001-01-01 = 1  4
//   ftTime                                  int32 milliseconds since midnight 4
//   ftDateTime                              double: day * 86,400,000 + ms     8
//   ftBytes ftVarBytes                      Size bytes                        Size
//   BLOB types                              none: read through a BLOB stream  0
//
// AsDateTime works in the class library's date-time form: days since 30 December 1899, the
// fraction the time of day. Dates and times as text are "yyyy-mm-dd", "hh:nn:ss" (".zzz" when
// there are milliseconds) and the two joined by one blank.
//
// Ownership: a data set owns its fields. Thread use: with the data set.
// Invariants:
//   1. A field reads and writes only through its data set; without one it raises.
//   2. Conversions that cannot hold raise EDatabaseError naming the field.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dataset/FieldDefs.h"

namespace kelvane {

class TDataSet;

enum TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc };

class TField {
 public:
  TField(TFieldType type, int size);
  virtual ~TField() = default;
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  std::string FieldName;
  std::string DisplayLabel;  // empty: the field name is shown
  std::string Origin;
  int FieldNo = 0;  // 1-based number of the stored field; 0 for calculated fields
  bool Required = false;
  bool ReadOnly = false;
  TFieldKind FieldKind = fkData;
  std::function<void(TField&)> OnValidate;
  std::function<void(TField&)> OnChange;

  TFieldType DataType() const { return dataType_; }
  int Size() const { return size_; }
  TDataSet* DataSet() const { return dataSet_; }
  const std::string& DisplayName() const { return DisplayLabel.empty() ? FieldName : DisplayLabel; }
  bool IsBlob() const { return IsBlobType(dataType_); }
  bool Calculated() const { return FieldKind != fkData; }
  // Bytes of the native value in a record buffer (see the table above).
  virtual int DataSize() const;

  // Copies the native value into `buffer` (DataSize bytes; may be null to ask only for the
  // null flag). Returns false when the value is null.
  bool GetData(void* buffer) const;
  // Stores a native value; null `buffer` stores null. Runs OnValidate first.
  void SetData(const void* buffer);
  bool IsNull() const;
  void Clear() { SetData(nullptr); }

  virtual std::string AsString() const;
  virtual void SetAsString(const std::string& value);
  virtual int32_t AsInteger() const;
  virtual void SetAsInteger(int32_t value);
  virtual int64_t AsLargeInt() const;
  virtual void SetAsLargeInt(int64_t value);
  virtual double AsFloat() const;
  virtual void SetAsFloat(double value);
  virtual bool AsBoolean() const;
  virtual void SetAsBoolean(bool value);
  virtual double AsDateTime() const;
  virtual void SetAsDateTime(double value);
  double AsCurrency() const { return AsFloat(); }
  void SetAsCurrency(double value) { SetAsFloat(value); }

 protected:
  [[noreturn]] void AccessError(const char* typeName) const;
  [[noreturn]] void ConvertError(const std::string& text, const char* what) const;

 private:
  friend class TDataSet;
  TFieldType dataType_;
  int size_;
  TDataSet* dataSet_ = nullptr;
};

class TStringField : public TField {
 public:
  explicit TStringField(int size, TFieldType type = ftString) : TField(type, size) {}
  int DataSize() const override { return Size() + 1; }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;  // cut to Size and at a zero byte
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override { SetAsString(std::to_string(value)); }
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override { SetAsString(std::to_string(value)); }
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override { SetAsString(value ? "True" : "False"); }
};

// Integer fields of every width: smallint, integer, word, auto-increment, large integer.
class TIntegerField : public TField {
 public:
  explicit TIntegerField(TFieldType type = ftInteger);
  int DataSize() const override;
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override { SetAsLargeInt(value); }
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override;  // checks the range of the width
  double AsFloat() const override { return static_cast<double>(AsLargeInt()); }
  void SetAsFloat(double value) override;
  bool AsBoolean() const override { return AsLargeInt() != 0; }
  void SetAsBoolean(bool value) override { SetAsLargeInt(value ? 1 : 0); }
  int64_t MinValue() const;
  int64_t MaxValue() const;
};

class TBooleanField : public TField {
 public:
  TBooleanField() : TField(ftBoolean, 0) {}
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;  // "True"/"False", any case; "" null
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  int32_t AsInteger() const override { return AsBoolean() ? 1 : 0; }
  void SetAsInteger(int32_t value) override { SetAsBoolean(value != 0); }
};

// Float, currency and BCD fields.
class TFloatField : public TField {
 public:
  explicit TFloatField(TFieldType type = ftFloat, int size = 0) : TField(type, size) {}
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override { SetAsFloat(value); }
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override { SetAsFloat(static_cast<double>(value)); }
};

// Date, time and date-time fields.
class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(TFieldType type = ftDateTime) : TField(type, 0) {}
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  double AsDateTime() const override;
  void SetAsDateTime(double value) override;
  double AsFloat() const override { return AsDateTime(); }
  void SetAsFloat(double value) override { SetAsDateTime(value); }
};

// Fixed and variable byte fields; AsString gives the raw bytes.
class TBytesField : public TField {
 public:
  explicit TBytesField(int size, TFieldType type = ftBytes) : TField(type, size) {}
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;  // zero-padded or cut to Size
};

// BLOB, memo, graphic and the other BLOB kinds: the value is read and written whole.
class TBlobField : public TField {
 public:
  explicit TBlobField(TFieldType type = ftBlob) : TField(type, 0) {}
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int64_t BlobSize() const;
};

// Makes the field object for a definition; null for a type that has no field class.
std::unique_ptr<TField> CreateFieldForType(TFieldType type, int size);

// Conversions between the engine's day numbers and the class library's date-time form.
constexpr double kDateDelta = 693594.0;  // day number of 30 December 1899
constexpr int64_t kMillisecondsPerDay = 86400000;
double DayNumberToDateTime(int32_t day);
int32_t DateTimeToDayNumber(double dateTime);
// Text forms; the parsers return false for a text that is not a date or time.
std::string FormatDate(int32_t day);
std::string FormatTime(int32_t milliseconds);
bool ParseDate(const std::string& text, int32_t& day);
bool ParseTime(const std::string& text, int32_t& milliseconds);
int32_t EncodeDayNumber(int year, int month, int day);  // 0 for an invalid date
void DecodeDayNumber(int32_t day, int& year, int& month, int& dayOfMonth);

}  // namespace kelvane
