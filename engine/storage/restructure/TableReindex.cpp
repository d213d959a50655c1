#include "engine/storage/restructure/TableReindex.h"

#include <exception>
#include <string>
#include <vector>

#include "engine/storage/index/IndexKey.h"
#include "engine/storage/restructure/TableRecordWriter.h"
#include "engine/storage/restructure/TableRestructure.h"
#include "engine/storage/session/DataSession.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/text/TextIndexSettings.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/storage/verify/TableWriteCheck.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "engine/support/FirstFailure.h"
#include "engine/support/LanguageStringList.h"

namespace vellum {

namespace {

struct TSavedWordSettings {
  std::vector<std::string> stopWords;
  TCharSet spaceChars;
  TCharSet includeChars;
};

TReindexResult Rebuild(TDataTable& table, const std::string& name,
                       const std::function<void(int32_t)>& progress) {
  CheckCursorForRestructure(false, true, table.ReadOnly(), name);
  TDataFile& data = table.DataFile();
  TIndexFile& index = table.IndexFile();
  // The checks every opener runs: nothing is rebuilt on a header that is refused.
  data.VerifyHeader();
  if (table.HasBlobs()) table.BlobFile().VerifyBlobHeader();
  // Nor on data or BLOB files that a rebuild would read wrong (the index file it rebuilds).
  CheckTableForWrite(table, false);
  TReindexResult result;
  result.DefinitionsLost = table.NeedsIndexRebuild();
  if (!result.DefinitionsLost) index.VerifyHeader(data.FieldDefs());

  TTableAccess access(table);
  const bool words = !result.DefinitionsLost && access.HasWordIndex();
  TSavedWordSettings saved;
  if (words) {
    try {
      access.Words().LoadTextIndexSettings();
      const TTextIndexSettings& settings = access.Words().TextIndexSettings();
      saved = {settings.StopWords().Items(), settings.SpaceChars(), settings.IncludeChars()};
    } catch (const EVellumEngineError&) {
      result.WordSettingsLost = true;  // the defaults are taken below, from the emptied file
    }
  }

  // One write in progress from the backup to the end: a crash anywhere rolls all of it back.
  table.BeginAtomicWrite();
  table.BackupIndex();
  try {
    index.EmptyIndexes();
    if (result.DefinitionsLost) index.SetNoPrimaryKey(true);
    if (words) {
      if (result.WordSettingsLost) {
        // The emptied file has no parameter chain: the load takes the defaults.
        access.Words().LoadTextIndexSettings();
        const TTextIndexSettings& settings = access.Words().TextIndexSettings();
        saved = {settings.StopWords().Items(), settings.SpaceChars(), settings.IncludeChars()};
      }
      TLanguageStringList list(access.LanguageId(), access.SortId());
      for (const std::string& word : saved.stopWords) list.Add(word);
      access.Words().SetTextIndexSettings(&list, saved.spaceChars, saved.includeChars);
      access.Words().SaveTextIndexSettings();
    }
    const std::vector<int> slots = result.DefinitionsLost ? std::vector<int>{} : KeyedSlots(access);
    result.Indexes = static_cast<int32_t>(slots.size());
    result.WordIndex = words;
    TKeyCursor deleted = access.CursorFor(kDeletedSlot);
    uint8_t deletedKey[kDeletedKeyLength];
    const int32_t count = data.RecordCount();
    int32_t reported = -1;
    for (int32_t r = 1; r <= count; ++r) {
      THeldRecord record(data, data.GetRecord(nullptr, r, TReadDirection::Forward, false, true));
      const uint8_t* image = record->Image();
      BuildDeletedKey(std::span<const uint8_t>(image, static_cast<size_t>(data.RecordSize())),
                      deletedKey);
      index.InsertKey(deleted, deletedKey, r);
      if (!record->Deleted()) {
        CheckUniqueKeys(access, slots, image);
        InsertKeys(access, slots, image, r);
        if (words) access.Words().RebuildRecordWords(image, r);
        index.IncRecordCount();
        ++result.Records;
      }
      ++result.Slots;
      const int32_t percent = static_cast<int32_t>(int64_t(r) * 100 / count);
      if (progress && percent != reported) progress(reported = percent);
    }
    table.FlushTable(false, false, true);
    table.ClearIndexRebuild();
    table.RestoreIndex(true, false);
    table.EndAtomicWrite(true);
  } catch (const std::exception&) {
    // The journal rolls the index file back at once; without one (in memory) the backup holds
    // the index file as it was and goes back, and nothing cached stays. The rebuild's failure
    // is the one passed on; a failure of the undo goes with it (a journal that could not be
    // rolled back stays for the next opener).
    TFirstFailure failure;
    failure.KeepCurrent();
    table.EndAtomicWrite(false);
    if (table.Journaled()) {
      failure.Run([&] { table.RollBackWrite(); });
    } else {
      failure.Run([&] {
        table.DiscardBuffers(false, false);
        table.RestoreIndex(false, false);
        table.DiscardBuffers(false, true);
      });
    }
    failure.Rethrow();
  }
  return result;
}

}  // namespace

TReindexResult ReindexTable(TDataDirectory& directory, const std::string& name, bool inMemory,
                            const std::function<void(int32_t)>& progress) {
  TDataTable* table = nullptr;
  const int32_t opened = directory.OpenTable(name, inMemory, false, true, table);
  if (opened < 0) RaiseEngineError(static_cast<uint16_t>(-opened), {.table = name});
  // The table is closed on every path; the first failure is the one that passes on.
  TFirstFailure failure;
  TReindexResult result;
  failure.Run([&] { result = Rebuild(*table, name, progress); });
  failure.Run([&] { directory.CloseTable(*table, false); });
  failure.Rethrow();
  return result;
}

}  // namespace vellum
