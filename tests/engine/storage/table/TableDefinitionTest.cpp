/*
 * Pins down the rules a table definition must meet before a table is made from it, and the numbers
 * that the engine works out from it. The check takes the definition by reference and rewrites it,
 * filling in offsets and lengths and trimming names, so the tests call it first and then read the
 * same object. One group of tests compares record layout, header and per-type lengths with fixed
 * byte counts. Another feeds value texts to the parser used for defaults and limits. The largest
 * starts each case from a valid book definition, spoils or stretches one thing and compares the
 * error code raised.
 */
#include "engine/storage/table/TableDefinition.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/storage/TableFixtures.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/support/EngineError.h"

namespace vellum {
namespace {

using testing::BookDefinition;
using testing::MakeField;
using testing::MakeIndex;

// Works through one record byte by byte. Bytes 0 to 4 come before the first field, the id takes 5
// to 8, and each later field has a flag byte at its offset with the value behind it. The string's
// flag is at 9 and its 101 bytes run from 10 to 110; the BLOB field's flag is at 111 and its 8
// bytes run from 112 to 119.
TEST(TableDefinition, BookTableLaysOutAsDesigned) {
  TTableDefinition book = BookDefinition();
  book.SecondaryIndexes.push_back(MakeIndex("ByName", {2}, false));
  // Must come before the expectations below, which read the offsets and key lengths from this same
  // object.
  CheckTableDefinition(book, "book");

  const auto& f = book.Fields;
  // The id has no flag byte of its own, which is why the next field starts at 9 and not at 10.
  EXPECT_EQ(f[0].Offset, 5);  // id is the record's auto-increment number, bytes 5 to 8
  EXPECT_EQ(f[0].StoredLength, 4);
  EXPECT_EQ(f[1].Offset, 9);
  EXPECT_EQ(f[1].StoredLength, 101);
  EXPECT_EQ(f[2].Offset, 111);
  EXPECT_EQ(f[2].StoredLength, 8);

  const TDataFileHeader header = BuildDataHeader(book);
  // 111 for the last offset, 1 for its flag and 8 for the stored BLOB field make 120.
  EXPECT_EQ(header.RecordSize, 120);
  EXPECT_EQ(header.FieldCount, 3);
  EXPECT_EQ(header.BlobFieldCount, 1);
  EXPECT_EQ(header.NextRecordNumber, 1);
  EXPECT_EQ(header.BlobBlockSize, 64u);

  // The 4-byte id and one flag byte.
  EXPECT_EQ(book.PrimaryIndex.KeyLength, 5);
  EXPECT_EQ(book.PrimaryIndex.Unique, 1);
  // 101 bytes of string and one flag byte make 102; this index, which is not unique, has 4 bytes
  // more.
  EXPECT_EQ(book.SecondaryIndexes[0].KeyLength, 106);
}

// Stored lengths leave out the flag byte that the record layout adds. Strings take one byte more
// than their size, while bytes fields take exactly their size.
TEST(TableDefinition, StoredAndKeyLengthsPerType) {
  struct Case {
    uint8_t type, size, stored;
    // Signed, because a BLOB gives -1: it cannot be part of a key. Type 16 gives 0 for both
    // lengths.
    int32_t key;
  };
  // BCD is the one type here whose key form is shorter than its stored form, 8 bytes against 34.
  const Case cases[] = {
      {ftvString, 10, 11, 11}, {ftvDate, 0, 4, 4},
      {ftvBlob, 0, 8, -1},     {ftvBoolean, 0, 2, 2},
      {ftvSmallInt, 0, 2, 2},  {ftvInteger, 0, 4, 4},
      {ftvFloat, 0, 8, 8},     {ftvBcd, 0, 34, 8},
      {ftvBytes, 7, 7, 7},     {ftvTime, 0, 4, 4},
      {ftvTimeStamp, 0, 8, 8}, {ftvWord, 0, 2, 2},
      {ftvCardinal, 0, 4, 4},  {ftvExtended, 0, 10, 10},
      {ftvVarBytes, 9, 9, 9},  {ftvLargeInt, 0, 8, 8},
      {16, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The type is a uint8_t, which a stream would print as a character, hence the cast to int.
    EXPECT_EQ(StoredLengthOf(c.type, c.size), c.stored) << "type " << int(c.type);
    EXPECT_EQ(KeyLengthOf(c.type, c.size), c.key) << "type " << int(c.type);
  }
  std::vector<TFieldDescriptor> none;
  // Even without fields the record keeps its first 5 bytes and the 4 of the auto-increment number,
  // the same 9 bytes that precede the string in the book table.
  EXPECT_EQ(LayoutRecord(none), 9);  // a table without fields has 9-byte records
}

// Integers are tried at both sides of their limits, such as 32767 and 32768 for the 16-bit type.
// One sign is allowed, but no leading blank and no trailing characters. Dates must exist in the
// calendar, so 29 February passes for 2024 and fails for 2023.
TEST(TableDefinition, ValueTexts) {
  struct Case {
    uint8_t type;
    const char* text;
    bool valid;
  };
  // Times need a colon, may omit the seconds and take at most three digits after the point. AM or
  // PM may stand before or after the time, but not with hour 13. A timestamp may be a date alone,
  // a time alone or both, and accepts all three CURRENT_ words, while a date refuses CURRENT_TIME.
  const Case cases[] = {
      {ftvSmallInt, "", true},
      {ftvSmallInt, "-32768", true},
      {ftvSmallInt, "32767", true},
      {ftvSmallInt, "32768", false},
      {ftvSmallInt, "+5", true},
      {ftvSmallInt, " 5", false},
      {ftvSmallInt, "+-5", false},
      {ftvSmallInt, "-", false},
      {ftvSmallInt, "5x", false},
      {ftvWord, "65535", true},
      {ftvWord, "-1", false},
      {ftvInteger, "2147483647", true},
      {ftvInteger, "2147483648", false},
      {ftvCardinal, "4294967295", true},
      {ftvCardinal, "4294967296", false},
      {ftvLargeInt, "-9223372036854775808", true},
      {ftvLargeInt, "9223372036854775808", false},
      {ftvBoolean, "true", true},
      {ftvBoolean, "FaLsE", true},
      {ftvBoolean, "yes", false},
      {ftvFloat, "1.5", true},
      {ftvFloat, "-.5", true},
      {ftvFloat, "1e10", true},
      {ftvFloat, "1,5", false},
      {ftvFloat, ".", false},
      {ftvBcd, "12.3400", true},
      {ftvBcd, "12.34.5", false},
      {ftvDate, "2024-02-29", true},
      {ftvDate, "2023-02-29", false},
      {ftvDate, "2024-13-01", false},
      {ftvDate, "2024/01/01", false},
      {ftvDate, "CURRENT_DATE", true},
      {ftvDate, "CURRENT_TIME", false},
      {ftvTime, "23:59", true},
      {ftvTime, "23:59:59.999", true},
      {ftvTime, "24:00", false},
      {ftvTime, "12:60", false},
      {ftvTime, "11:30 PM", true},
      {ftvTime, "PM 11:30", true},
      {ftvTime, "12:00 AM", true},
      {ftvTime, "13:00 PM", false},
      {ftvTime, "11:30:00.1234", false},
      {ftvTime, "1130", false},
      {ftvTime, "CURRENT_TIME", true},
      {ftvTimeStamp, "2024-01-31", true},
      {ftvTimeStamp, "10:15", true},
      {ftvTimeStamp, "2024-01-31 10:15:30", true},
      {ftvTimeStamp, "2024-01-31 10:15 PM", true},
      {ftvTimeStamp, "10:15 PM", true},
      {ftvTimeStamp, "2024-01-31  10:15", true},  // a second blank goes with the time
      {ftvTimeStamp, "2024-01-32 10:15", false},
      {ftvTimeStamp, "2024-01-31x", false},
      {ftvTimeStamp, "CURRENT_TIMESTAMP", true},
      {ftvTimeStamp, "CURRENT_DATE", true},
      {ftvTimeStamp, "CURRENT_TIME", true},
      {ftvString, "anything at all", true},
      {ftvBytes, "x", true},
      {ftvBlob, "x", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsValidValueText(c.type, c.text), c.valid)
        << "type " << int(c.type) << " text '" << c.text << "'";

  int32_t ms = 0;
  // ASSERT rather than EXPECT, since after a failed parse the comparison below would test a
  // meaningless or leftover number.
  ASSERT_TRUE(ParseTimeText("12:30 AM", ms));
  // Hour 12 with AM counts as hour 0, leaving only the 30 minutes: 1,800,000 ms.
  EXPECT_EQ(ms, 30 * 60 * 1000);
  ASSERT_TRUE(ParseTimeText("1:02:03.4 pm", ms));
  // The digits after the point are a count of milliseconds, not a decimal fraction: ".4" adds 4
  // ms, not 400. The lower-case "pm" turns hour 1 into 13, giving 46,923,004 ms in all.
  EXPECT_EQ(ms, ((13 * 60 + 2) * 60 + 3) * 1000 + 4);
  ASSERT_TRUE(ParseTimeText("12:00 PM", ms));
  // Hour 12 with PM stays 12 and does not become 24.
  EXPECT_EQ(ms, 12 * 3600 * 1000);
}

// One creation check case: a change to a valid definition and the code it must give (0 for
// none), with the name the error must carry.
struct CreationCase {
  const char* what;
  // May edit the book definition or replace it entirely, as the cases built on the helpers below
  // do.
  std::function<void(TTableDefinition&)> change;
  uint16_t code;
  // Left empty, the field name in the error is not compared; the same holds for the index name.
  const char* field = "";
  const char* index = "";
};

// Passes no size to the fields, so it suits only types that need none; a string of size 0 would be
// refused for its type. Numbers and names are distinct, so that a case fails on the count alone.
TTableDefinition ManyFields(int count, uint8_t type) {
  TTableDefinition d;
  for (int i = 1; i <= count; ++i)
    d.Fields.push_back(MakeField(static_cast<uint16_t>(i), "F" + std::to_string(i), type));
  return d;
}

// Two strings of size 250 and a bytes field: keys over all three take 504 + size + 1 bytes.
TTableDefinition WideKeyFields(int bytesFieldSize) {
  TTableDefinition d;
  d.Fields = {MakeField(1, "S1", ftvString, 0, 250), MakeField(2, "S2", ftvString, 0, 250),
              MakeField(3, "B", ftvBytes, 0, static_cast<uint8_t>(bytesFieldSize))};
  return d;
}

// Strings of size 250 (252 bytes each with the null flag) and one bytes field of the given
// size: 9 + 260 x 252 + size + 1 bytes.
TTableDefinition RecordOfSize(int bytesFieldSize) {
  TTableDefinition d;
  for (int i = 1; i <= 260; ++i)
    d.Fields.push_back(
        MakeField(static_cast<uint16_t>(i), "S" + std::to_string(i), ftvString, 0, 250));
  // The fields before this one end at 9 + 65,520 = 65,529 bytes. With its flag, a size of 5 brings
  // the record to 65,535, the longest accepted, and a size of 6 to 65,536.
  d.Fields.push_back(MakeField(261, "B", ftvBytes, 0, static_cast<uint8_t>(bytesFieldSize)));
  return d;
}

// Most cases break a single rule. Two break a pair of rules at once to fix the order of the
// checks: the password is judged before the number of fields, and a field's name before its type.
// Limits come as pairs, the last accepted value beside the first refused one, so a limit moved by
// one fails a case.
TEST(TableDefinition, CreationChecksInOrder) {
  const std::vector<CreationCase> cases = {
      {"book as it is", [](auto&) {}, 0},
      {"encrypted, empty password", [](auto& d) { d.Encrypted = true; }, VELLUM_INVALIDPASSWORD},
      {"encrypted, blank password", [](auto& d) { d.Encrypted = true, d.Password = "   "; },
       VELLUM_INVALIDPASSWORD},
      {"encrypted, 16 characters",
       [](auto& d) { d.Encrypted = true, d.Password = "0123456789abcdef"; },
       VELLUM_INVALIDPASSWORD},
      {"encrypted, 15 characters",
       [](auto& d) { d.Encrypted = true, d.Password = "0123456789abcde"; }, 0},
      {"password before field count",
       [](auto& d) { d = ManyFields(1025, ftvSmallInt), d.Encrypted = true; },
       VELLUM_INVALIDPASSWORD},
      {"unknown locale", [](auto& d) { d.LanguageId = 12345; }, VELLUM_CANNOTLOADLDDRV},
      {"English (USA)", [](auto& d) { d.LanguageId = 1033; }, 0},
      {"1,024 fields", [](auto& d) { d = ManyFields(1024, ftvSmallInt); }, 0},
      {"1,025 fields", [](auto& d) { d = ManyFields(1025, ftvSmallInt); }, VELLUM_FLDLIMIT},
      {"30 secondary indexes",
       [](auto& d) {
         // All the indexes may use the same key field; the names I0 to I29 differ, so only their
         // number is tested.
         for (int i = 0; i < 30; ++i)
           d.SecondaryIndexes.push_back(MakeIndex("I" + std::to_string(i), {2}, false));
       },
       0},
      {"31 secondary indexes",
       [](auto& d) {
         for (int i = 0; i < 31; ++i)
           d.SecondaryIndexes.push_back(MakeIndex("I" + std::to_string(i), {2}, false));
       },
       VELLUM_INDEXLIMIT},
      {"BLOB block size 63", [](auto& d) { d.BlobBlockSize = 63; }, VELLUM_BLOBLIMIT},
      {"BLOB block size 64", [](auto& d) { d.BlobBlockSize = 64; }, 0},
      {"empty field name", [](auto& d) { d.Fields[1].Name.Set("  "); }, VELLUM_INVALIDFIELDNAME},
      {"name begins with a digit", [](auto& d) { d.Fields[1].Name.Set("1st"); },
       VELLUM_INVALIDFIELDNAME, "1st"},
      {"name begins with 255", [](auto& d) { d.Fields[1].Name.Set("\xFFx"); },
       VELLUM_INVALIDFIELDNAME},
      {"name begins with 254", [](auto& d) { d.Fields[1].Name.Set("\xFEx"); }, 0},
      {"name begins with an underscore", [](auto& d) { d.Fields[1].Name.Set("_x"); }, 0},
      {"same name in another case", [](auto& d) { d.Fields[2].Name.Set(" PDFNAME "); },
       VELLUM_INVALIDFIELDNAME, "PDFNAME"},
      {"same field number", [](auto& d) { d.Fields[2].FieldNumber = 2; }, VELLUM_INVALIDFLDTYPE,
       "text"},
      {"type 0", [](auto& d) { d.Fields[2].Type = 0; }, VELLUM_INVALIDFLDTYPE, "text"},
      {"string of 250", [](auto& d) { d.Fields[1].Size = 250; }, 0},
      {"string of 251", [](auto& d) { d.Fields[1].Size = 251; }, VELLUM_INVALIDFLDTYPE, "pdfname"},
      {"string of 0", [](auto& d) { d.Fields[1].Size = 0; }, VELLUM_INVALIDFLDTYPE},
      {"bad default for a 16-bit integer",
       [](auto& d) {
         d.Fields.push_back(MakeField(4, "n", ftvSmallInt));
         // Well formed, but above 32767, the largest value of the field's type.
         d.Fields[3].DefaultValue.Set("40000");
       },
       VELLUM_INVALIDVCHKSTRUCT, "n"},
      {"bad minimum for a date",
       [](auto& d) {
         d.Fields.push_back(MakeField(4, "d", ftvDate));
         // Not a date even in a leap year.
         d.Fields[3].MinValue.Set("2024-02-30");
       },
       VELLUM_INVALIDVCHKSTRUCT, "d"},
      {"bad maximum for a boolean",
       [](auto& d) {
         d.Fields.push_back(MakeField(4, "b", ftvBoolean));
         d.Fields[3].MaxValue.Set("maybe");
       },
       VELLUM_INVALIDVCHKSTRUCT, "b"},
      {"not-stored field", [](auto& d) { d.Fields[1].NotStored = 1; }, VELLUM_INVALIDFLDTYPE},
      {"name checked before type", [](auto& d) { d.Fields[2].Name.Set("9"), d.Fields[2].Type = 0; },
       VELLUM_INVALIDFIELDNAME},
      {"128 BLOB fields", [](auto& d) { d = ManyFields(128, ftvBlob); }, 0},
      {"129 BLOB fields", [](auto& d) { d = ManyFields(129, ftvBlob); }, VELLUM_BLOBLIMIT},
      {"record of 65,535 bytes", [](auto& d) { d = RecordOfSize(5); }, 0},
      {"record of 65,536 bytes", [](auto& d) { d = RecordOfSize(6); }, VELLUM_RECTOOBIG},
      {"index of 16 fields",
       [](auto& d) {
         // Sixteen 2-byte fields with their flags make a key of 48 bytes, far below the length
         // limit, so only the number of key fields matters.
         d = ManyFields(16, ftvSmallInt);
         d.SecondaryIndexes.push_back(
             MakeIndex("Wide", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, false));
       },
       0},
      {"index of 17 fields",
       [](auto& d) {
         d = ManyFields(17, ftvSmallInt);
         d.SecondaryIndexes.push_back(MakeIndex("Wide", {1}, false));
         // Only the count is raised to 17, while the index was made with one key field. The
         // expected code is that of the index limit, not the one for a key field that does not
         // exist.
         d.SecondaryIndexes[0].FieldCount = 17;
       },
       VELLUM_INDEXLIMIT, "", "Wide"},
      {"secondary index without a name",
       [](auto& d) { d.SecondaryIndexes.push_back(MakeIndex(" ", {2}, false)); },
       VELLUM_INDEXNAMEREQUIRED},
      {"index name begins with a digit",
       [](auto& d) { d.SecondaryIndexes.push_back(MakeIndex("2nd", {2}, false)); },
       VELLUM_INVALIDINDEXNAME, "", "2nd"},
      {"index names differ only in case",
       [](auto& d) {
         d.SecondaryIndexes.push_back(MakeIndex("ByName", {2}, false));
         // The error must name this second index, the one that repeats a name. That one is unique
         // and the other not makes no difference.
         d.SecondaryIndexes.push_back(MakeIndex("BYNAME", {2}, true));
       },
       VELLUM_INDEXEXISTS, "", "BYNAME"},
      {"index named like the word index",
       [](auto& d) { d.SecondaryIndexes.push_back(MakeIndex("sys text", {2}, false)); },
       VELLUM_INDEXEXISTS},
      {"key field that does not exist",
       [](auto& d) { d.SecondaryIndexes.push_back(MakeIndex("Bad", {9}, false)); },
       VELLUM_INVALIDIDXDESC, "9", "Bad"},
      {"BLOB field in a key",
       [](auto& d) { d.SecondaryIndexes.push_back(MakeIndex("ByText", {3}, false)); },
       VELLUM_SEARCHCOLREQD, "text", "ByText"},
      {"key of 522 bytes",
       [](auto& d) {
         // 252 + 252 + 17 + 1 = 522 bytes, the longest key accepted.
         d = WideKeyFields(17);
         d.SecondaryIndexes.push_back(MakeIndex("K", {1, 2, 3}, false));
       },
       0},
      {"key of 523 bytes",
       [](auto& d) {
         // One byte more in the last field gives 523, which is refused.
         d = WideKeyFields(18);
         d.SecondaryIndexes.push_back(MakeIndex("K", {1, 2, 3}, true));
       },
       VELLUM_INVALIDKEY, "", "K"},
      {"primary index on the memo", [](auto& d) { d.PrimaryIndex = MakeIndex("", {3}, true); },
       VELLUM_SEARCHCOLREQD},
      {"primary index without key fields", [](auto& d) { d.PrimaryIndex = TIndexDescriptor(); }, 0},
      {"word index over a string and the memo",
       [](auto& d) {
         // The word index may go without a name, unlike a secondary index; the check gives it one
         // itself.
         d.HasTextIndex = true, d.TextIndex = MakeIndex("", {2, 3}, false);
       },
       0},
      {"word index over an integer",
       [](auto& d) {
         d.Fields.push_back(MakeField(4, "n", ftvInteger));
         d.HasTextIndex = true, d.TextIndex = MakeIndex("", {4}, false);
       },
       VELLUM_SEARCHCOLREQD, "n"},
      {"word index over a graphic BLOB",
       [](auto& d) {
         // Field 3 was accepted in a word index as a memo, so the subtype alone must cause the
         // refusal.
         d.Fields[2].SubType = fstGraphic;
         d.HasTextIndex = true, d.TextIndex = MakeIndex("", {3}, false);
       },
       VELLUM_SEARCHCOLREQD, "text"},
  };
  for (const CreationCase& c : cases) {
    // A fresh copy for each case, because both the change and the check alter the definition.
    TTableDefinition definition = BookDefinition();
    c.change(definition);
    try {
      CheckTableDefinition(definition, "book");
      // Reached only when nothing was thrown, so a case that expects an error fails here.
      EXPECT_EQ(c.code, 0) << c.what << ": accepted";
    } catch (const EVellumEngineError& e) {
      // A case that expects 0 also fails here if it throws, with the engine's own text in the
      // message.
      EXPECT_EQ(e.ErrorCode, c.code) << c.what << ": " << e.what();
      EXPECT_EQ(e.ErrorTableName, "book") << c.what;
      if (*c.field) {
        EXPECT_EQ(e.ErrorFieldName, c.field) << c.what;
      }
      if (*c.index) {
        EXPECT_EQ(e.ErrorIndexName, c.index) << c.what;
      }
    }
  }
}

// Covers what the check corrects silently instead of refusing. Each value set here is one that the
// check must trim, drop, cut short or overwrite, apart from the BCD decimals, which must survive.
TEST(TableDefinition, CreationNormalisesWhatItKeeps) {
  TTableDefinition d = BookDefinition();
  d.Fields.push_back(MakeField(4, "  count  ", ftvInteger, 0, 12));
  d.Fields[3].Decimals = 3;
  d.Fields.push_back(MakeField(5, "amount", ftvBcd));
  d.Fields[4].Decimals = 2;
  d.Fields.push_back(MakeField(6, "a_name_that_is_longer_than_thirty_characters", ftvWord));
  d.PrimaryIndex.Name.Set("Primary");
  // A primary index is made unique and nameless whatever the definition says, so both settings are
  // given wrongly on purpose.
  d.PrimaryIndex.Unique = 0;
  d.HasTextIndex = true;
  d.TextIndex = MakeIndex("", {2}, false);
  CheckTableDefinition(d, "book");

  EXPECT_EQ(d.Fields[3].Name.Get(), "count");
  EXPECT_EQ(d.Fields[3].Size, 0);  // a size given for an integer is dropped
  EXPECT_EQ(d.Fields[3].Decimals, 0);
  EXPECT_EQ(d.Fields[4].Decimals, 2);
  // For BCD the decimals are kept and also copied to the stored count; for the integer above they
  // are reset to 0.
  EXPECT_EQ(d.Fields[4].StoredDecimals, 2);
  EXPECT_EQ(d.Fields[4].StoredLength, 34);
  // Cut to the first 30 characters without an error.
  EXPECT_EQ(d.Fields[5].Name.Get(), "a_name_that_is_longer_than_thi");
  EXPECT_EQ(d.PrimaryIndex.Name.Get(), "");
  EXPECT_EQ(d.PrimaryIndex.Unique, 1);
  EXPECT_EQ(d.PrimaryIndex.KeyLength, 5);
  // The word index has a key length of its own, not the 102 bytes that this string and its flag
  // take in an ordinary key.
  EXPECT_EQ(d.TextIndex.KeyLength, 68);
  // The name is filled in by the check, which is why a secondary index called "sys text" is
  // refused as a duplicate in the cases above.
  EXPECT_EQ(d.TextIndex.Name.Get(), "Sys Text");
}

}  // namespace
}  // namespace vellum
