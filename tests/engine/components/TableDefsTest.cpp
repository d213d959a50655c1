/*
 * Checks how field and index definitions turn into the engine's table layout, without opening a
 * table. The first test takes each field type to its engine type and back through a descriptor.
 * The next two resolve index definitions against a list of field names and look at the resulting
 * keys, record size and flags. The last one covers the lists that a restructure reads, which
 * refuse a bad entry at the moment it is added.
 */
#include "engine/components/TableDefs.h"

#include <gtest/gtest.h>

#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "platform/dataset/Exception.h"

namespace vellum {
namespace {

using namespace kelvane;

TEST(TableDefs, EveryFieldTypeMapsAndComesBack) {
  // The last column differs from the first where several types share one engine pair. ftParadoxOle
  // and ftOraClob both become 3 with subtype 0, which reads back as plain ftBlob, and ftGuid comes
  // back as ftString.
  const struct {
    kelvane::TFieldType type;
    uint8_t engineType, subType;
    kelvane::TFieldType back;
  } cases[] = {
      {ftString, 1, 0, ftString},
      {ftSmallint, 5, 0, ftSmallint},
      {ftInteger, 6, 0, ftInteger},
      {ftWord, 12, 0, ftWord},
      {ftBoolean, 4, 0, ftBoolean},
      {ftFloat, 7, 0, ftFloat},
      {ftCurrency, 7, 21, ftCurrency},
      {ftBCD, 8, 0, ftBCD},
      {ftDate, 2, 0, ftDate},
      {ftTime, 10, 0, ftTime},
      {ftDateTime, 11, 0, ftDateTime},
      {ftBytes, 9, 0, ftBytes},
      {ftVarBytes, 15, 0, ftVarBytes},
      {ftAutoInc, 6, 29, ftAutoInc},
      {ftBlob, 3, 0, ftBlob},
      {ftParadoxOle, 3, 0, ftBlob},
      {ftOraClob, 3, 0, ftBlob},
      {ftMemo, 3, 22, ftMemo},
      {ftGraphic, 3, 26, ftGraphic},
      {ftFmtMemo, 3, 24, ftFmtMemo},
      {ftTypedBinary, 3, 28, ftTypedBinary},
      {ftFixedChar, 1, 31, ftFixedChar},
      {ftWideString, 1, 32, ftString},
      {ftLargeint, 18, 0, ftLargeint},
      {ftGuid, 1, 0, ftString},
      {ftADT, 20, 0, ftADT},
      {ftDataSet, 23, 0, ftDataSet},
  };
  for (const auto& c : cases) {
    const TEngineType engine = EngineTypeOf(c.type);
    EXPECT_EQ(engine.Type, c.engineType) << FieldTypeName(c.type);
    EXPECT_EQ(engine.SubType, c.subType) << FieldTypeName(c.type);
    // The size 10 is passed for every type, with or without a length of its own. The size read
    // back is not compared, only the type.
    TFieldDescriptor descriptor = BuildFieldDescriptor(1, "f", c.type, 10, false);
    kelvane::TFieldType back = ftUnknown;
    int size = -1;
    EXPECT_TRUE(FieldTypeOfDescriptor(descriptor, back, size)) << FieldTypeName(c.type);
    EXPECT_EQ(back, c.back) << FieldTypeName(c.type);
  }
  // Building a descriptor for a type the engine lacks does not throw; the refusal shows only when
  // the descriptor is read back.
  for (kelvane::TFieldType none : {ftUnknown, ftVariant, ftTimeStamp, ftFMTBcd, ftCursor}) {
    kelvane::TFieldType back;
    int size;
    EXPECT_FALSE(FieldTypeOfDescriptor(BuildFieldDescriptor(1, "f", none, 0, false), back, size));
  }
}

TEST(TableDefs, BookTableRecordsMatchTheEngineLayout) {
  TTableDefinition definition;
  definition.Fields = {BuildFieldDescriptor(1, "id", ftAutoInc, 0, false),
                       BuildFieldDescriptor(2, "pdfname", ftString, 100, false),
                       BuildFieldDescriptor(3, "text", ftMemo, 0, false)};
  const std::vector<std::string> names = {"id", "pdfname", "text"};
  // Field numbers are positions in this list counted from 1, so "id" becomes 1.
  const TIndexLayout layout = LayOutIndexes({{"", "id", ixPrimary | ixUnique, kcNone}}, names);
  definition.PrimaryIndex = layout.Primary;
  EXPECT_TRUE(layout.Secondary.empty());
  CheckTableDefinition(definition, "book");
  EXPECT_EQ(BuildDataHeader(definition).RecordSize, 120);
  EXPECT_EQ(definition.PrimaryIndex.KeyLength, 5);
  EXPECT_EQ(definition.PrimaryIndex.FieldNumbers[0], 1);
  EXPECT_EQ(definition.Fields[1].Size, 100);
  EXPECT_EQ(definition.Fields[0].Offset, 5);
}

TEST(TableDefs, PrimaryMovesToSlotZeroAndOptionsBecomeFlags) {
  const std::vector<std::string> names = {"a", "b", "c"};
  const TIndexLayout layout =
      LayOutIndexes({{"byB", "b", ixDescending, kcFull},
                     {"both", "A;c", ixCaseInsensitive | ixUnique, kcTrailing},
                     {"", "a", ixPrimary | ixUnique, kcNone}},
                    names);
  // The primary definition stands last in the list but still lands in Primary, while the other two
  // keep their order. In "A;c" the names split at the semicolon and match regardless of case,
  // giving fields 1 and 3.
  EXPECT_EQ(layout.Primary.FieldNumbers[0], 1);
  ASSERT_EQ(layout.Secondary.size(), 2u);
  EXPECT_EQ(layout.Secondary[0].Name.Get(), "byB");
  EXPECT_EQ(layout.Secondary[0].Descending, 1);
  // The index has a single field, yet the descending flag is set even in slot 15, well past the
  // fields in use.
  EXPECT_EQ(layout.Secondary[0].FieldDescending[15], 1);
  EXPECT_EQ(layout.Secondary[0].Compression, kcFull);
  EXPECT_EQ(layout.Secondary[1].FieldCount, 2);
  EXPECT_EQ(layout.Secondary[1].FieldNumbers[1], 3);
  EXPECT_EQ(layout.Secondary[1].CaseInsensitive, 1);
  EXPECT_EQ(layout.Secondary[1].Unique, 1);
  // Without a primary definition slot 0 stays all zero and every index is secondary.
  const TIndexLayout none = LayOutIndexes({{"byB", "b", 0, kcNone}}, names);
  EXPECT_EQ(none.Primary.FieldCount, 0);
  EXPECT_EQ(none.Secondary.size(), 1u);
  try {
    // "a" resolves, so the error names the second field.
    LayOutIndexes({{"x", "a;zz", 0, kcNone}}, names);
    ADD_FAILURE();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'zz' not found");
  }
}

TEST(TableDefs, RestructureListRefusals) {
  TRestructureFieldDefs fields;
  // This entry is what "ID" collides with below; names are compared without regard to case.
  fields.Add(1, "id", ftAutoInc, 0, false, "", "", "", "", 0);
  const struct {
    const char* name;
    kelvane::TFieldType type;
    uint16_t size;
    const char* message;
  } refused[] = {
      {"", ftString, 10, "Field name missing"},   {"ID", ftInteger, 0, "Duplicate field name 'ID'"},
      {"n", ftInteger, 4, "Invalid field size"},  {"s", ftString, 0, "Invalid field size"},
      {"s", ftString, 251, "Invalid field size"}, {"d", ftBCD, 33, "Invalid field size"},
  };
  for (const auto& r : refused) {
    try {
      // A refused entry must leave the list as it was: number 2 and the names "s" and "d" are used
      // again after the loop, and the count is then 3. The sizes accepted there, 250 and 32, are
      // one below those refused here.
      fields.Add(2, r.name, r.type, r.size, false, "", "", "", "", 0);
      ADD_FAILURE() << r.name;
    } catch (const EDatabaseError& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
  fields.Add(2, "s", ftString, 250, false, "x", "", "", "d", 2);
  fields.Add(3, "d", ftBCD, 32, false, "", "", "", "", 0);
  EXPECT_EQ(fields.Count(), 3);
  // The last argument of Add arrives as CharCase, and the size of a BCD field arrives as Decimals.
  EXPECT_EQ(BuildFieldDescriptor(fields.FieldByName("S")).CharCase, 2);
  EXPECT_EQ(BuildFieldDescriptor(fields.FieldByName("d")).Decimals, 32);
  EXPECT_THROW(fields.FieldByName("none"), EDatabaseError);

  TRestructureIndexDefs indexes;
  indexes.Add("", "id", ixPrimary, kcNone);
  // Only the primary index may go without a name.
  EXPECT_THROW(indexes.Add("", "s", 0, kcNone), EDatabaseError);
  indexes.Add("byS", "s", 0, kcNone);
  TRestructureIndexDefs copy;
  copy.Assign(indexes);
  // Removing the nameless primary moves byS from position 1 to 0, where a lookup in another case
  // finds it.
  copy.Delete(0);
  EXPECT_EQ(copy.Count(), 1);
  EXPECT_EQ(copy.IndexOf("BYS"), 0);
}

}  // namespace
}  // namespace vellum
