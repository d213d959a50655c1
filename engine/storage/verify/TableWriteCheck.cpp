#include "engine/storage/verify/TableWriteCheck.h"

#include <algorithm>
#include <cstdint>

#include "engine/storage/blob/BlobFile.h"
#include "engine/storage/blob/BlobLayout.h"
#include "engine/storage/index/IndexFile.h"
#include "engine/storage/index/IndexKey.h"
#include "engine/storage/index/IndexPage.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/table/DataFile.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/Record.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "engine/support/LittleEndian.h"

namespace vellum {

namespace {

// Live records looked at from the last slot back: enough to pass a run of deleted slots at
// the end, and few enough to cost nothing.
constexpr int32_t kSlotsLookedAt = 64;

[[noreturn]] void Damaged(uint16_t code, const TDataTable& table, const std::string& file) {
  RaiseEngineError(code, {.table = table.Name(), .file = file});
}

void CheckDataFile(TDataTable& table) {
  TDataFile& data = table.DataFile();
  const TDataFileHeader& header = data.Header();
  if (header.LastAutoInc < 0 || header.LastBlobStamp < 0)
    Damaged(VELLUM_HEADERCORRUPT, table, data.FileName);
  const int32_t slots = data.RecordCount();
  if (header.FirstFreeRecord < 0 || header.FirstFreeRecord > slots)
    Damaged(VELLUM_HEADERCORRUPT, table, data.FileName);
  // Slots the file holds past the header's count would be taken for new ones; slots the
  // header counts past the file (and the cache) cannot be read.
  const int64_t bytes = data.GetSize() - data.DataOffset();
  const int64_t fileSlots =
      data.RecordSize() > 0 ? std::max<int64_t>(bytes, 0) / data.RecordSize() : 0;
  if (fileSlots > slots || (slots > fileSlots && data.CachedRecord(slots) == nullptr))
    Damaged(VELLUM_HEADERCORRUPT, table, data.FileName);
  // The highest live record holds the numbers given out last, unless a record took a slot
  // that a delete had freed: its numbers bound what the header may say from below.
  const std::vector<TFieldDescriptor>& fields = data.FieldDefs();
  for (int32_t n = slots; n >= 1 && n > slots - kSlotsLookedAt; --n) {
    TRecord* record = data.GetRecord(nullptr, n, TReadDirection::Backward, false, true);
    const bool live = !record->Deleted();
    bool ahead = live && record->AutoIncNumber() > header.LastAutoInc;
    for (const TFieldDescriptor& field : fields) {
      const uint8_t* stored = record->Image() + field.Offset;
      if (live && field.Type == ftvBlob && stored[0] != 0)
        ahead = ahead || LoadLE<int32_t>(stored + 5) > header.LastBlobStamp;
    }
    data.ReleaseRecord(record);
    if (ahead) Damaged(VELLUM_HEADERCORRUPT, table, data.FileName);
    if (live) break;
  }
}

void CheckIndexFile(TDataTable& table) {
  TIndexFile& index = table.IndexFile();
  TDataFile& data = table.DataFile();
  const int32_t next = index.NextPageNumber();
  int64_t cached = 0;
  for (int slot = 0; slot < kIndexSlotCount; ++slot)
    if (!index.IsTemporarySlot(slot)) cached += int64_t(index.CachedPages(slot));
  const int64_t filePages = std::max<int64_t>(index.GetSize() / kPageSize - 1, 0);
  if (next < 1 || next - 1 > filePages + cached)
    Damaged(VELLUM_HEADERCORRUPT, table, index.FileName);

  std::vector<int> slots;
  if (!index.NoPrimaryKey()) slots.push_back(kPrimaryIndexSlot);
  for (int s = 1; s <= index.SecondaryCount(); ++s) slots.push_back(s);
  slots.push_back(kDeletedSlot);
  slots.push_back(kTextSlot);
  for (const int slot : slots) {
    const int32_t root = index.RootPageNumber(slot);
    const int32_t head = index.FreeListHead(slot);
    if (root < 0 || root >= next || head < 0 || head >= next)
      Damaged(VELLUM_HEADERCORRUPT, table, index.FileName);
    if (head != 0) {
      TPage* page = index.FetchPage(slot, head, false);
      const bool empty = page->Count() == 0 && page->Type != ptParameter;
      index.UnpinPage(page);
      if (!empty) Damaged(VELLUM_INDEXCORRUPT, table, index.FileName);
    }
    if (slot == kTextSlot) continue;  // its branches carry no counts
    TKeyCursor keys;
    keys.Layout =
        index.KeyLayoutOf(slot, data.FieldDefs(), static_cast<uint16_t>(data.LanguageId()),
                          static_cast<uint16_t>(data.SortId()));
    if (keys.Layout.noCounts) continue;
    // Every live record has one key in each field index; every slot one in "Sys Deleted".
    const int32_t wanted = slot == kDeletedSlot ? data.RecordCount() : index.RecordCount();
    if (index.KeyCount(keys) != wanted) Damaged(VELLUM_HEADERCORRUPT, table, index.FileName);
  }
}

void CheckBlobFile(TDataTable& table) {
  if (!table.HasBlobs()) return;
  TBlobFile& blob = table.BlobFile();
  blob.VerifyBlobHeader();
  const int64_t fileBlocks =
      std::max<int64_t>(blob.GetSize() - kBlobHeaderSize, 0) / int64_t(blob.BlockSize());
  const int64_t count = blob.BlockCount();
  if (count < fileBlocks || count > fileBlocks + blob.CachedBlocks())
    Damaged(VELLUM_HEADERCORRUPT, table, blob.FileName);
}

}  // namespace

void CheckTableForWrite(TDataTable& table, bool indexes) {
  table.DataFile().VerifyHeader();
  CheckDataFile(table);
  if (indexes && !table.NeedsIndexRebuild()) {
    table.IndexFile().VerifyHeader(table.DataFile().FieldDefs());
    CheckIndexFile(table);
  }
  CheckBlobFile(table);
}

}  // namespace vellum
