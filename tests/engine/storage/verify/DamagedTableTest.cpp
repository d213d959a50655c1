// Tables whose files were damaged on disk: opening and reading them through a data cursor
// refuses the damage with the engine error that names the file, and leaves nothing behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/files/FileList.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "tests/engine/storage/ErrorCodeOf.h"
#include "tests/engine/storage/cursor/CursorFixture.h"

namespace vellum {
namespace {

using testing::CodeOf;

using testing::AppendDirect;
using testing::CreatePeople;
using testing::PeopleImage;

class DamagedTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartEngine();
    session_ = std::make_unique<TDataSession>();
    memory_ = &session_->OpenDirectory("Memory", "");
  }
  void TearDown() override {
    session_.reset();
    StopEngine();
  }

  // The people table with a few records, closed again.
  void CreateTable() {
    CreatePeople(*memory_, "people", true);
    TDataTable* table = nullptr;
    ASSERT_EQ(memory_->OpenTable("people", true, false, false, table), 0);
    const int32_t size = table->DataFile().RecordSize();
    for (int i = 0; i < 5; ++i) AppendDirect(*table, PeopleImage(size, i, "name"));
    table->FlushTable(false, true, false);
    memory_->CloseTable(*table, false);
  }

  // Overwrites bytes of an in-memory table file.
  static void Patch(const std::string& file, int64_t offset, std::vector<uint8_t> bytes) {
    TAbstractFile* object = nullptr;
    bool readOnly = false, readOnlyAttribute = false;
    const int32_t handle =
        FileList()->OpenFile(file, true, false, false, object, readOnly, readOnlyAttribute);
    ASSERT_GT(handle, 0);
    object->SeekData(handle, 0, offset);
    ASSERT_EQ(object->WriteData(handle, bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
    FileList()->CloseFile(object, true, handle);
  }

  std::unique_ptr<TDataCursor> NewCursor() {
    auto cursor = std::make_unique<TDataCursor>(*memory_);
    cursor->SetTableName("people");
    cursor->SetInMemory(true);
    return cursor;
  }

  std::unique_ptr<TDataSession> session_;
  TDataDirectory* memory_ = nullptr;
};

TEST_F(DamagedTableTest, IndexHeaderWithTooManySecondaryIndexesIsRefused) {
  CreateTable();
  Patch("people.IDX", 13, {200});  // the secondary index count
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto cursor = NewCursor();
    EXPECT_EQ(CodeOf([&] { cursor->OpenCursor(); }), VELLUM_HEADERCORRUPT) << attempt;
    EXPECT_FALSE(cursor->IsOpen());
  }
  EXPECT_EQ(memory_->TableCount(), 0);
}

}  // namespace
}  // namespace vellum
