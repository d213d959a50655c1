/*
 * Converts single field values between a record image and JSON. Reading starts with the stored
 * bytes, fetched by FieldStoredValue; FieldToJson decodes them by field type, and FieldToText
 * flattens that JSON for the csv and table formats. Writing runs the other way: FieldFromJson
 * builds the storage form in a byte string and only then hands it to the cursor, so a value that
 * does not convert leaves the field as it was. Text passes through the codec, binary data through
 * hexadecimal digits, and other types through direct loads or the engine's conversion.
 */
#include "tools/vellum/FieldJson.h"

#include <cstring>
#include <vector>

#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/storage/table/ValueConvert.h"
#include "platform/dataset/Exception.h"

namespace kelvane {

using nlohmann::json;
using namespace vellum;

namespace {

// Memos are BLOBs told apart only by subtype, and IsBinaryField accepts them too, so callers ask
// this question first; the other way round a memo would come out as hexadecimal.
bool IsTextField(const TFieldDescriptor& field) {
  return field.Type == ftvString ||
         (field.Type == ftvBlob && (field.SubType == fstMemo || field.SubType == fstFmtMemo));
}

bool IsBinaryField(const TFieldDescriptor& field) {
  return field.Type == ftvBytes || field.Type == ftvVarBytes || field.Type == ftvBlob;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Two digits make one byte, high half first, in either letter case: "1f" gives 1 * 16 + 15 = 31.
// The even length is checked up front because the loop reads digits in pairs.
std::string Unhex(std::string_view text, const std::string& field) {
  auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw Exception("Field \"" + field + "\" takes hexadecimal text");
  };
  if (text.size() % 2 != 0) throw Exception("Field \"" + field + "\" takes hexadecimal text");
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1])));
  return out;
}

TValueType ValueTypeOf(const TFieldDescriptor& field) {
  return {field.Type, field.SubType, field.Size, field.Decimals};
}

}  // namespace

// Leaves `value` untouched when it returns false, so callers test the result before using it.
bool FieldStoredValue(TDataCursor& cursor, const uint8_t* image, uint16_t number,
                      std::string& value) {
  const TFieldDescriptor& field = cursor.FieldDefinition(number);
  std::vector<uint8_t> bytes(std::max<size_t>(field.StoredLength, 8) + 1, 0);
  if (cursor.GetField(number, image, bytes.data())) return false;
  if (field.Type == ftvBlob) {
    cursor.ReadBlobValue(image, number, value);
    return true;
  }
  if (field.Type == ftvString) {
    const char* text = reinterpret_cast<const char*>(bytes.data());
    // A text that fills its field may have no zero inside the stored length, so the search stops
    // there.
    value.assign(text, strnlen(text, field.StoredLength));
    return true;
  }
  const size_t length = IsAutoIncField(field) ? 4 : field.StoredLength;
  value.assign(reinterpret_cast<const char*>(bytes.data()), length);
  return true;
}

json FieldToJson(TDataCursor& cursor, const uint8_t* image, uint16_t number,
                 const TTextCodec& codec) {
  const TFieldDescriptor& field = cursor.FieldDefinition(number);
  std::string value;
  if (!FieldStoredValue(cursor, image, number, value)) return nullptr;
  if (IsTextField(field)) return codec.Decode(value);
  if (IsBinaryField(field)) return Hex(value);
  // Copies by memcpy since the string's bytes need not be aligned for the number; a value shorter
  // than the type leaves the remaining bytes zero.
  auto load = [&](auto sample) {
    decltype(sample) v{};
    std::memcpy(&v, value.data(), std::min(sizeof v, value.size()));
    return v;
  };
  switch (field.Type) {
    case ftvBoolean:
      return load(uint16_t{}) != 0;
    case ftvSmallInt:
      return load(int16_t{});
    case ftvInteger:
      return load(int32_t{});
    case ftvWord:
      return load(uint16_t{});
    case ftvCardinal:
      return load(uint32_t{});
    case ftvLargeInt:
      return load(int64_t{});
    case ftvFloat:
      return load(double{});
    case ftvBcd: {
      // Trailing zeros past the field's decimals carry nothing: "12.5000" of a field with
      // two decimals shows as "12.50".
      std::string text = BcdToText(reinterpret_cast<const uint8_t*>(value.data()));
      const size_t point = text.find('.');
      if (point != std::string::npos) {
        size_t end = text.size();
        while (end > point + 1 + field.Decimals && text[end - 1] == '0') --end;
        // With no decimals "12.0000" shrinks to "12." and then loses the point as well. Only zeros
        // are removed, so "12.345" stays whole even in a field with two decimals.
        if (end == point + 1) end = point;
        text.resize(end);
      }
      return text;
    }
    default:
      break;
  }
  std::string text;
  if (!ConvertValue(ValueTypeOf(field), value, TValueType{ftvString, 0, 0, 0}, text))
    throw Exception("Field \"" + field.Name.Get() + "\" holds a value that cannot be shown");
  return text;
}

std::string FieldToText(TDataCursor& cursor, const uint8_t* image, uint16_t number,
                        const TTextCodec& codec) {
  const json value = FieldToJson(cursor, image, number, codec);
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_float()) return FloatToText(value.get<double>());
  return value.dump();
}

void FieldFromJson(TDataCursor& cursor, uint8_t* image, uint16_t number, const json& value,
                   const TTextCodec& codec) {
  const TFieldDescriptor& field = cursor.FieldDefinition(number);
  const std::string name = codec.Decode(field.Name.Get());
  const std::string quoted = "Field \"" + name + "\"";
  if (value.is_null()) {
    if (field.Type == ftvBlob) cursor.OpenBlob(number, image).SetBlobLength(0);
    cursor.SetField(number, image, nullptr);
    return;
  }
  if (value.is_object() || value.is_array()) throw Exception(quoted + " takes a single value");

  std::string bytes;  // the value in the field's storage form
  if (IsTextField(field)) {
    if (!value.is_string()) throw Exception(quoted + " takes a string");
    // The size check follows the encoding because the limit counts code-page bytes: an accented
    // letter of two UTF-8 bytes takes one in an 8-bit page.
    bytes = codec.Encode(value.get<std::string>(), "field \"" + name + "\"");
    if (field.Type == ftvString && bytes.size() > field.Size)
      throw Exception(quoted + " holds at most " + std::to_string(field.Size) +
                      " characters, the value has " + std::to_string(bytes.size()));
    // A string field is written as zero-terminated text, so an inner zero would cut it. Memos are
    // written by length and may hold one.
    if (field.Type == ftvString && bytes.find('\0') != std::string::npos)
      throw Exception(quoted + " cannot hold a zero character");
  } else if (IsBinaryField(field)) {
    if (!value.is_string()) throw Exception(quoted + " takes hexadecimal text");
    bytes = Unhex(value.get<std::string>(), name);
    if (field.Type != ftvBlob && bytes.size() > field.Size)
      throw Exception(quoted + " holds at most " + std::to_string(field.Size) + " bytes");
    if (field.Type != ftvBlob) bytes.resize(field.StoredLength, '\0');
  } else {
    std::string text;
    if (value.is_boolean()) {
      if (field.Type != ftvBoolean) throw Exception(quoted + " does not take true or false");
      text = value.get<bool>() ? "TRUE" : "FALSE";
    } else if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_number_float()) {
      // JSON 3.0 is a float and is refused here although its value is whole; 3 and "3" go on to
      // the conversion.
      if (IsIntegerType(field.Type) || field.Type == ftvBoolean)
        throw Exception(quoted + " takes a whole number");
      text = FloatToText(value.get<double>());
    } else {
      text = value.dump();
    }
    if (!ConvertValue(TValueType{ftvString, 0, 0, 0}, text, ValueTypeOf(field), bytes))
      throw Exception(quoted + " cannot take the value " + value.dump());
  }

  if (field.Type == ftvBlob) {
    TBlobBuffer& blob = cursor.OpenBlob(number, image);
    // Emptied first, or a shorter value would leave the old one's tail behind.
    blob.SetBlobLength(0);
    blob.WriteBytes(0, reinterpret_cast<const uint8_t*>(bytes.data()),
                    static_cast<int32_t>(bytes.size()));
    return;
  }
  if (field.Type == ftvString) {
    cursor.SetField(number, image, bytes.c_str());
    return;
  }
  // SetField gets a pointer without a length, so the buffer must cover the whole stored length
  // even when the conversion gave fewer bytes.
  bytes.resize(std::max<size_t>(bytes.size(), field.StoredLength), '\0');
  cursor.SetField(number, image, bytes.data());
}

}  // namespace kelvane
