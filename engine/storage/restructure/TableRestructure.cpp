#include "engine/storage/restructure/TableRestructure.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/storage/blob/BlobBuffer.h"
#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/files/TableBuild.h"
#include "engine/storage/files/TableJournal.h"
#include "engine/storage/restructure/TableRecordWriter.h"
#include "engine/storage/session/DataSession.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/ValueConvert.h"
#include "engine/storage/text/IndexWordHost.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "engine/support/FirstFailure.h"
#include "engine/support/LanguageCharMaps.h"
#include "engine/support/Locale.h"
#include "engine/support/NameCompare.h"

namespace vellum {

namespace {

constexpr int32_t kMaxSecondaryIndexesAsked = 32;

[[noreturn]] void RaiseFor(uint16_t code, std::string_view table, std::string_view field = {},
                           std::string_view index = {}) {
  RaiseEngineError(code, {.table = table, .field = field, .index = index});
}

// Opens a table of the directory exclusively for the scope and closes it on every path.
class TOpenTable {
 public:
  TOpenTable() = default;
  TOpenTable(const TOpenTable&) = delete;
  TOpenTable& operator=(const TOpenTable&) = delete;
  // The table is still open here only on the paths that give up: a failure on its way out (it
  // is the one the caller gets, and it passes on untouched), or a rebuild or copy the data-loss
  // callback stopped (the table is as it was). A destructor cannot raise, so whatever the close
  // raises, of any kind, is dropped; every path that completes closes the table itself with
  // Close, whose failures pass on.
  ~TOpenTable() {
    try {
      Close(false);
    } catch (...) {  // dropped: see above
    }
  }
  void Open(TDataDirectory& directory, const std::string& name, bool inMemory) {
    const int32_t result = directory.OpenTable(name, inMemory, false, true, table_);
    if (result < 0) RaiseFor(static_cast<uint16_t>(-result), name);
    directory_ = &directory;
  }
  void Close(bool discard) {
    if (table_ == nullptr) return;
    TDataTable* table = table_;
    table_ = nullptr;
    directory_->CloseTable(*table, discard);
  }
  TDataTable* get() const { return table_; }
  TDataTable& operator*() const { return *table_; }

 private:
  TDataDirectory* directory_ = nullptr;
  TDataTable* table_ = nullptr;
};

// ---- Callbacks ------------------------------------------------------------------------------

// Errors of the files themselves, which say nothing about the record being written.
bool IsFileFailure(int32_t code) {
  switch (code) {
    case VELLUM_HEADERCORRUPT:
    case VELLUM_FILECORRUPT:
    case VELLUM_MEMOCORRUPT:
    case VELLUM_INDEXCORRUPT:
    case VELLUM_READERR:
    case VELLUM_WRITEERR:
    case VELLUM_FILEDELETEFAIL:
    case VELLUM_FILENOACCESS:
    case VELLUM_INVALIDPASSWORD:
    case VELLUM_NOTINITIALIZED:
      return true;
    default:
      return code >= VELLUM_OSENOENT && code <= VELLUM_OSUNKNOWN;
  }
}

class TLossReporter {
 public:
  explicit TLossReporter(const TRestructureCallbacks& callbacks) : callbacks_(callbacks) {}
  // Whether the restructuring goes on.
  bool Report(TDataLossKind kind, const std::string& name) {
    if (!askAgain_ || !callbacks_.DataLoss) return true;
    bool keepGoing = true;
    callbacks_.DataLoss(kind, name, askAgain_, keepGoing);
    return keepGoing;
  }
  // Reports an error raised while a record was posted or indexed. A failure of the files (a
  // read or write the system refused, damage, a missing cipher) is no loss of that record's
  // data: it is raised as it is, and the restructuring fails.
  bool ReportError(const EVellumEngineError& e) {
    if (IsFileFailure(e.ErrorCode)) throw;
    switch (e.ErrorCode) {
      case VELLUM_KEYVIOL:
        return Report(dlKeyViolation, e.ErrorIndexName);
      case VELLUM_MINVALERR:
      case VELLUM_MAXVALERR:
      case VELLUM_REQDERR:
        return Report(dlValidity, e.ErrorFieldName);
      default:
        return Report(dlPostError, std::string());
    }
  }

 private:
  const TRestructureCallbacks& callbacks_;
  bool askAgain_ = true;
};

class TProgress {
 public:
  TProgress(const TRestructureCallbacks& callbacks, int16_t steps)
      : callbacks_(callbacks), steps_(steps) {}
  void AfterSlot(int32_t slot, int32_t slots) {
    if (!callbacks_.Progress || slots <= 0) return;
    const auto percent = static_cast<int32_t>(
        std::lround(static_cast<double>(slot) * 100.0 / static_cast<double>(slots)));
    if (percent >= last_ + steps_) {
      last_ = percent;
      callbacks_.Progress(percent);
    }
  }
  void Finish() {
    if (callbacks_.Progress && last_ < 100) {
      last_ = 100;
      callbacks_.Progress(100);
    }
  }

 private:
  const TRestructureCallbacks& callbacks_;
  int16_t steps_;
  int32_t last_ = 0;
};

// ---- Word index settings --------------------------------------------------------------------

struct TWordSettings {
  std::vector<std::string> StopWords;
  TCharSet SpaceChars;
  TCharSet IncludeChars;
};

void ApplyWordSettings(TTableAccess& access, const TWordSettings& settings) {
  TLanguageStringList list(access.LanguageId(), access.SortId());
  for (const std::string& word : settings.StopWords) list.Add(word);
  access.Words().SetTextIndexSettings(&list, settings.SpaceChars, settings.IncludeChars);
}

bool SameStopWords(const TTextIndexSettings& current, const std::vector<std::string>& words,
                   uint16_t languageId, uint16_t sortId) {
  TTextIndexSettings wanted;
  wanted.SetLocale(languageId, sortId);
  wanted.SetStopWords(words);
  const auto& have = current.StopWords();
  if (have.Count() != wanted.StopWords().Count()) return false;
  for (int i = 0; i < have.Count(); ++i)
    if (!wanted.IsStopWord(have[i])) return false;
  return true;
}

// ---- Record values ------------------------------------------------------------------------

TValueType ValueTypeOf(const TFieldDescriptor& f) {
  return {f.Type, f.SubType, f.Size, f.Decimals};
}

// The stored value of a non-BLOB field in the storage form conversions take.
std::string StoredValue(const uint8_t* image, const TFieldDescriptor& f) {
  const uint8_t* bytes = image + f.Offset + 1;
  if (IsAutoIncField(f)) return std::string(reinterpret_cast<const char*>(image + 5), 4);
  if (f.Type == ftvString) {
    size_t length = 0;
    while (length < f.StoredLength && bytes[length] != 0) ++length;
    return std::string(reinterpret_cast<const char*>(bytes), length);
  }
  return std::string(reinterpret_cast<const char*>(bytes), f.StoredLength);
}

// Stores a converted value into the image: strings drop their trailing blanks and an empty
// result stays blank; fixed-size values are cut or zero-filled to the stored length.
void StoreValue(uint8_t* image, const TFieldDescriptor& f, std::string value) {
  if (IsAutoIncField(f)) {
    value.resize(4, '\0');
    std::memcpy(image + 5, value.data(), 4);
    return;
  }
  if (f.Type == ftvString) {
    while (!value.empty() && value.back() == ' ') value.pop_back();
    if (value.size() > f.Size) value.resize(f.Size);
  }
  uint8_t* slot = image + f.Offset;
  std::memset(slot, 0, static_cast<size_t>(f.StoredLength) + 1);
  if (f.Type == ftvString && value.empty()) return;
  slot[0] = 1;
  std::memcpy(slot + 1, value.data(), std::min<size_t>(value.size(), f.StoredLength));
}

// Puts every page of the slot's tree on the slot's free-page list and empties the tree.
// Returns how many pages were freed.
int32_t FreeTreePages(TIndexFile& index, int slot) {
  std::vector<int32_t> pages;
  std::vector<int32_t> pending;
  if (index.RootPageNumber(slot) != 0) pending.push_back(index.RootPageNumber(slot));
  const int32_t limit = index.PageWalkLimit(slot);
  while (!pending.empty()) {
    const int32_t number = pending.back();
    pending.pop_back();
    if (static_cast<int32_t>(pages.size()) >= limit) index.RaiseCode(VELLUM_INDEXCORRUPT);
    pages.push_back(number);
    TPinnedPage page(index.FetchPage(slot, number, false));
    if (!page->IsLeaf())
      for (int pos = 1; pos <= page->Count(); ++pos) pending.push_back(page->Pointer(pos));
  }
  index.SetRoot(slot, 0);
  for (int32_t number : pages) {
    TPinnedPage page(index.FetchPage(slot, number, false));
    index.FreePage(page.get());
  }
  // Storing or removing a descriptor drops the slot's cached pages: the freed pages' links
  // must reach the file first.
  index.FlushPages(false);
  return static_cast<int32_t>(pages.size());
}

// Removes the last secondary index. Its tree and free-list pages go on the free-page list of
// "Sys Deleted", which every table keeps, so that they are reused and no page of the file
// is left outside every index.
void RemoveSecondaryIndex(TIndexFile& index, int slot) {
  FreeTreePages(index, slot);
  std::vector<int32_t> pages;
  const int32_t limit = index.PageWalkLimit(slot);
  for (int32_t p = index.FreeListHead(slot); p != 0;) {
    if (static_cast<int32_t>(pages.size()) >= limit) index.RaiseCode(VELLUM_INDEXCORRUPT);
    pages.push_back(p);
    TPinnedPage page(index.FetchPage(slot, p, true));
    p = page->Next;
  }
  index.DeleteIndex(slot);
  for (int32_t p : pages) {
    TPinnedPage page(index.FetchPage(kDeletedSlot, p, true));
    index.FreePage(page.get());
  }
}

bool SameIndexDefinition(const TIndexDescriptor& a, const TIndexDescriptor& b) {
  if (a.FieldCount != b.FieldCount) return false;
  if (a.FieldCount == 0) return true;
  if (a.KeyLength != b.KeyLength || a.Descending != b.Descending ||
      a.CaseInsensitive != b.CaseInsensitive || a.Unique != b.Unique ||
      a.Compression != b.Compression || a.NoCounts != b.NoCounts)
    return false;
  for (int i = 0; i < a.FieldCount && i < kMaxIndexFields; ++i)
    if (a.FieldNumbers[i] != b.FieldNumbers[i] || a.FieldDescending[i] != b.FieldDescending[i])
      return false;
  return true;
}

bool SameTextIndexDefinition(const TIndexDescriptor& a, const TIndexDescriptor& b) {
  if (a.FieldCount != b.FieldCount) return false;
  for (int i = 0; i < a.FieldCount && i < kMaxIndexFields; ++i)
    if (a.FieldNumbers[i] != b.FieldNumbers[i]) return false;
  return true;
}

// A descriptor to store into a slot: the new definition with the slot's tree state.
TIndexDescriptor WithTreeState(TIndexDescriptor d, const TIndexFile& index, int slot) {
  d.RootPage = index.RootPageNumber(slot);
  d.FreePage = index.FreeListHead(slot);
  d.ParameterPage = slot == kTextSlot ? index.ParameterPageNumber(slot) : 0;
  return d;
}

// ---- Definition helpers -------------------------------------------------------------------

TWordSettings CreationWordSettings(const TWordIndexRequest& request) {
  TWordSettings settings;
  settings.StopWords =
      request.StopWords ? *request.StopWords : TTextIndexSettings::DefaultStopWords();
  settings.SpaceChars = request.SpaceChars.IsEmpty() ? DefaultSpaceChars() : request.SpaceChars;
  settings.IncludeChars =
      request.IncludeChars.IsEmpty() ? DefaultIncludeChars() : request.IncludeChars;
  return settings;
}

// Makes the table's files and writes its word index settings; the table comes back open.
TDataTable* MakeTable(TDataDirectory& directory, const std::string& name, bool inMemory,
                      const TTableDefinition& definition, const TWordSettings& words) {
  TDataTable* table = nullptr;
  const int32_t result = directory.CreateTable(name, inMemory, false, definition, table);
  if (result < 0) RaiseFor(static_cast<uint16_t>(-result), name);
  try {
    TTableAccess access(*table);
    ApplyWordSettings(access, words);
    access.Words().SaveTextIndexSettings();
  } catch (...) {
    // The settings' failure is the one passed on; the creation is undone (a disk table's new
    // files go) and the table closed in any case, and a failure of either goes with the first.
    TFirstFailure failure;
    failure.KeepCurrent();
    failure.Run([&] { table->RollBackWrite(); });
    failure.Run([&] { directory.CloseTable(*table, true); });
    failure.Rethrow();
  }
  return table;
}

bool FieldForcesCopy(const TFieldDescriptor& a, const TFieldDescriptor& b) {
  return a.FieldNumber != b.FieldNumber || a.Type != b.Type || a.SubType != b.SubType ||
         a.StoredLength != b.StoredLength || a.StoredDecimals != b.StoredDecimals ||
         (a.Required != 0) != (b.Required != 0) || a.CharCase != b.CharCase ||
         !SameTextAscii(a.DefaultValue.Get(), b.DefaultValue.Get()) ||
         !SameTextAscii(a.MinValue.Get(), b.MinValue.Get()) ||
         !SameTextAscii(a.MaxValue.Get(), b.MaxValue.Get());
}

// ---- The three kinds of change ------------------------------------------------------------

struct TRestructureJob {
  TDataDirectory& directory;
  std::string name;
  bool inMemory;
  TTableDefinition& definition;  // checked, field numbers as given
  int32_t lastAutoInc;           // resolved: never -1
  TWordSettings words;
  bool noBackup;
  const TRestructureCallbacks& callbacks;
};

void UpdateInPlace(TRestructureJob& job, TTableAccess& access) {
  TDataFile& data = access.Data();
  for (size_t i = 0; i < job.definition.Fields.size(); ++i) {
    const TFieldDescriptor& f = job.definition.Fields[i];
    data.ChangeFieldDef(static_cast<int32_t>(i), f.FieldNumber, f.Name.Get(), f.Description.Get(),
                        f.SubType, f.Required != 0, f.MinValue.Get(), f.MaxValue.Get(),
                        f.DefaultValue.Get());
  }
  TIndexFile& index = access.Index();
  for (int s = 1; s <= index.SecondaryCount(); ++s) {
    const TIndexDescriptor& wanted = job.definition.SecondaryIndexes[static_cast<size_t>(s - 1)];
    if (index.IndexName(s) != wanted.Name.Get()) index.RenameIndex(s, wanted.Name.Get());
  }
  data.SetHeaderValues(job.definition.Description, job.definition.UserMajorVersion,
                       job.definition.UserMinorVersion);
  // A value below a number already given out would hand it out twice: the highest live
  // record's number is the least the table keeps.
  int32_t highest = 0;
  for (int32_t n = 1; n <= data.RecordCount(); ++n) {
    THeldRecord record(data, data.GetRecord(nullptr, n, TReadDirection::Forward, false, true));
    if (!record->Deleted()) highest = std::max(highest, record->AutoIncNumber());
  }
  data.SetLastAutoInc(std::max(job.lastAutoInc, highest));
}

// Rebuilds the changed indexes in the table itself. False when the callback stopped it.
bool RebuildIndexes(TRestructureJob& job, TTableAccess& access, bool rebuildWords) {
  TDataTable& table = access.Table();
  TIndexFile& index = access.Index();
  TDataFile& data = access.Data();
  // One write in progress from the backup to the end: a crash anywhere rolls all of it back.
  table.BeginAtomicWrite();
  table.BackupIndex();
  bool completed = false;
  try {
    std::vector<int> marked;
    const int newCount = static_cast<int>(job.definition.SecondaryIndexes.size());
    for (int s = index.SecondaryCount(); s > newCount; --s) RemoveSecondaryIndex(index, s);
    {
      const TIndexDescriptor current = index.ReadIndex(kPrimaryIndexSlot);
      const TIndexDescriptor& wanted = job.definition.PrimaryIndex;
      if (!SameIndexDefinition(current, wanted)) {
        FreeTreePages(index, kPrimaryIndexSlot);
        index.StorePrimaryIndex(WithTreeState(wanted, index, kPrimaryIndexSlot));
        if (wanted.FieldCount > 0) marked.push_back(kPrimaryIndexSlot);
      }
    }
    for (int s = 1; s <= newCount; ++s) {
      TIndexDescriptor wanted = job.definition.SecondaryIndexes[static_cast<size_t>(s - 1)];
      if (s > index.SecondaryCount()) {
        wanted.RootPage = 0;
        wanted.FreePage = 0;
        index.AppendIndex(wanted);
        marked.push_back(s);
      } else if (!SameIndexDefinition(index.ReadIndex(s), wanted)) {
        FreeTreePages(index, s);
        index.ReplaceIndex(s, WithTreeState(wanted, index, s));
        marked.push_back(s);
      }
    }
    if (rebuildWords) {
      FreeTreePages(index, kTextSlot);
      TIndexDescriptor text =
          job.definition.HasTextIndex ? job.definition.TextIndex : TIndexDescriptor{};
      text.Name.Set(kTextIndexName);
      text.KeyLength = kTextIndexKeyLength;
      index.ReplaceIndex(kTextSlot, WithTreeState(text, index, kTextSlot));
      ApplyWordSettings(access, job.words);
    }
    index.SetSecondaryCount(newCount);

    TLossReporter losses(job.callbacks);
    TProgress progress(job.callbacks, table.Session().ProgressSteps());
    std::vector<int32_t> duplicates;
    bool stopped = false;
    const bool anything = !marked.empty() || (rebuildWords && access.HasWordIndex());
    const int32_t slots = data.RecordCount();
    if (anything) {
      for (int32_t r = 1; r <= slots && !stopped; ++r) {
        {
          THeldRecord record(data,
                             data.GetRecord(nullptr, r, TReadDirection::Forward, false, true));
          if (!record->Deleted()) {
            try {
              CheckUniqueKeys(access, marked, record->Image());
              InsertKeys(access, marked, record->Image(), r);
              if (rebuildWords && access.HasWordIndex())
                access.Words().RebuildRecordWords(record->Image(), r);
            } catch (const EVellumEngineError& e) {
              // A duplicate leaves the record out of every rebuilt index; it is deleted once
              // the rebuild has completed. Any other failure may have left some of the
              // record's keys behind, so the rebuild cannot go on past it.
              if (!losses.ReportError(e) || e.ErrorCode != VELLUM_KEYVIOL)
                stopped = true;
              else
                duplicates.push_back(r);
            }
          }
        }
        progress.AfterSlot(r, slots);
      }
    }
    if (!stopped) {
      for (int32_t r : duplicates) RemoveTableRecord(access, r, marked, !rebuildWords);
      if (rebuildWords) access.Words().SaveTextIndexSettings();
      table.RestoreIndex(true, job.noBackup || job.inMemory);
      completed = true;
      table.EndAtomicWrite(true);
    }
    progress.Finish();
  } catch (...) {
    // The rebuild's failure is the one passed on, after the backed-up index file is copied
    // back and the caches are dropped; a failure of that restore goes with the first.
    TFirstFailure failure;
    failure.KeepCurrent();
    table.EndAtomicWrite(false);
    failure.Run([&] {
      table.RestoreIndex(false, true);
      table.DiscardBuffers(false, true);
    });
    failure.Rethrow();
  }
  if (!completed) {
    table.EndAtomicWrite(false);
    table.RestoreIndex(false, true);
    table.DiscardBuffers(false, true);
  }
  return completed;
}

// Releases the directory the copy was made in when it is not the table's own.
class TDirectoryScope {
 public:
  TDirectoryScope(TDataSession& session, TDataDirectory* directory)
      : session_(session), directory_(directory) {}
  ~TDirectoryScope() {
    if (directory_ != nullptr) session_.CloseDirectory(*directory_);
  }
  TDirectoryScope(const TDirectoryScope&) = delete;
  TDirectoryScope& operator=(const TDirectoryScope&) = delete;

 private:
  TDataSession& session_;
  TDataDirectory* directory_;
};

// Copies every live record into a new table that then takes the old one's name. False when
// the callback stopped it (the old table is then unchanged).
bool CopyTable(TRestructureJob& job, TOpenTable& oldTable) {
  TTableDefinition& wanted = job.definition;
  // Given numbers name the old fields; the new table numbers its fields by position.
  std::vector<uint16_t> givenNumbers;
  for (TFieldDescriptor& f : wanted.Fields) givenNumbers.push_back(f.FieldNumber);
  auto positionOf = [&](uint16_t number) -> uint16_t {
    for (size_t i = 0; i < givenNumbers.size(); ++i)
      if (givenNumbers[i] == number) return static_cast<uint16_t>(i + 1);
    return 0;
  };
  TTableDefinition created = wanted;
  for (size_t i = 0; i < created.Fields.size(); ++i)
    created.Fields[i].FieldNumber = static_cast<uint16_t>(i + 1);
  auto renumber = [&](TIndexDescriptor& d) {
    for (int i = 0; i < d.FieldCount && i < kMaxIndexFields; ++i)
      d.FieldNumbers[i] = positionOf(d.FieldNumbers[i]);
  };
  renumber(created.PrimaryIndex);
  for (TIndexDescriptor& d : created.SecondaryIndexes) renumber(d);
  if (created.HasTextIndex) renumber(created.TextIndex);

  TDataSession& session = job.directory.Session();
  TDataDirectory* copyDirectory = &job.directory;
  TDataDirectory* opened = nullptr;
  if (job.inMemory && !job.directory.IsMemory()) opened = &session.OpenDirectory("Memory", "");
  if (opened != nullptr) copyDirectory = opened;
  TDirectoryScope directoryScope(session, opened);

  // The new table's password is in the session for the time of the copy only.
  struct TCopyPassword {
    TDataSession& session;
    std::string password;
    bool added = false;
    ~TCopyPassword() {
      if (added) session.RemovePassword(password);
    }
  } copyPassword{session, created.Password};
  if (created.Encrypted && !session.HasPassword(created.Password)) {
    session.AddPassword(created.Password);
    copyPassword.added = true;
  }

  // A disk table's copy is built beside it, under a build journal that makes it the table in
  // one step (TableBuild.h); an in-memory copy takes a temporary name.
  std::unique_ptr<TTableBuild> build;
  std::string tempName;
  if (job.inMemory) {
    tempName = copyDirectory->TempTableName(true);
  } else {
    bool blobs = false;
    for (const TFieldDescriptor& f : created.Fields) blobs = blobs || f.Type == ftvBlob;
    TTablePlan plan = PlanTableBuild(job.directory.Path(), job.name, blobs, true, !job.noBackup);
    tempName = plan.buildName;
    build = std::make_unique<TTableBuild>(plan.journal, job.name, std::move(plan.steps));
  }
  try {
    copyDirectory->CloseTable(
        *MakeTable(*copyDirectory, tempName, job.inMemory, created, job.words), false);
  } catch (...) {
    TFirstFailure failure;
    failure.KeepCurrent();
    if (build != nullptr) failure.Run([&] { build->Abandon(); });
    failure.Rethrow();
  }
  // The second cursor prepares each new record with the new table's defaults.
  TDataCursor newCursor(*copyDirectory);
  newCursor.SetTableName(tempName);
  newCursor.SetInMemory(job.inMemory);
  newCursor.SetExclusive(true);
  newCursor.RemapFieldNumbers = true;
  newCursor.KeepAutoIncNumbers = true;
  // Gives up the new table: after a failure (which its caller re-raises) or a stop (the old
  // table stays as it was). Its writes are undone and its files deleted (a disk build removes
  // them with its journal); a failure of that goes with the first one, and after a stop it is
  // the error the caller gets: a build that cannot be removed stays for the next opener.
  auto dropNewTable = [&] {
    TFirstFailure failure;
    if (std::current_exception()) failure.KeepCurrent();
    if (newCursor.IsOpen()) {
      failure.Run([&] { newCursor.Table().RollBackWrite(); });
      failure.Run([&] { newCursor.CloseCursor(); });
    }
    if (build != nullptr) {
      failure.Run([&] { build->Abandon(); });
    } else {
      copyDirectory->DeleteTable(tempName, job.inMemory);
    }
    if (!std::current_exception()) failure.Rethrow();
  };
  try {
    newCursor.OpenCursor();
  } catch (...) {
    dropNewTable();
    throw;
  }

  bool completed = false;
  try {
    TTableAccess source(*oldTable);
    TTableAccess target(newCursor.Table());
    TDataFile& oldData = source.Data();
    TDataFile& newData = target.Data();
    const std::vector<TFieldDescriptor> oldFields = oldData.FieldDefs();
    const std::vector<TFieldDescriptor> newFields = newData.FieldDefs();
    // For each old field, the new field that carries its number (nullptr: dropped).
    std::vector<const TFieldDescriptor*> carriedInto;
    for (const TFieldDescriptor& f : oldFields) {
      const uint16_t position = positionOf(f.FieldNumber);
      carriedInto.push_back(position == 0 ? nullptr : &newFields[position - 1]);
    }
    TLossReporter losses(job.callbacks);
    TProgress progress(job.callbacks, session.ProgressSteps());
    bool stopped = false;
    bool droppedReported = false;
    int32_t highest = 0;
    const int32_t slots = oldData.RecordCount();
    std::vector<uint8_t> image(static_cast<size_t>(newData.RecordSize()));
    std::vector<TRecordBlob> blobs;
    for (int32_t r = 1; r <= slots && !stopped; ++r) {
      THeldRecord record(oldData,
                         oldData.GetRecord(nullptr, r, TReadDirection::Forward, false, true));
      if (!record->Deleted()) {
        newCursor.InitRecord(image.data());
        SetAutoIncOfImage(image.data(), record->AutoIncNumber());
        blobs.clear();
        const uint8_t* old = record->Image();
        // A dropped field loses its values in every record: it is reported once, with the
        // first record copied.
        if (!droppedReported) {
          droppedReported = true;
          for (size_t i = 0; i < oldFields.size() && !stopped; ++i)
            if (carriedInto[i] == nullptr &&
                !losses.Report(dlFieldDropped, oldFields[i].Name.Get()))
              stopped = true;
        }
        for (size_t i = 0; i < oldFields.size() && !stopped; ++i) {
          const TFieldDescriptor& from = oldFields[i];
          const TFieldDescriptor* to = carriedInto[i];
          if (to == nullptr) continue;
          if (to->Type == ftvBlob) blobs.push_back({to, std::string()});
          const bool blank = IsAutoIncField(from) ? false : IsBlankField(old, from);
          if (blank) continue;
          if (from.Type == ftvBlob || to->Type == ftvBlob) {
            if (from.Type == ftvBlob && to->Type == ftvBlob) {
              source.ReadBlobValue(old, from.FieldNumber, blobs.back().value);
            } else if (!losses.Report(dlConversion, to->Name.Get())) {
              stopped = true;
            }
            continue;
          }
          std::string value;
          if (!ConvertValue(ValueTypeOf(from), StoredValue(old, from), ValueTypeOf(*to), value)) {
            if (!losses.Report(dlConversion, to->Name.Get())) stopped = true;
            continue;
          }
          // A string field with a character case holds its values in that case.
          if (to->Type == ftvString && to->CharCase == 1)
            LowerLocaleText(target.LanguageId(), target.SortId(), value);
          else if (to->Type == ftvString && to->CharCase == 2)
            UpperLocaleText(target.LanguageId(), target.SortId(), value);
          StoreValue(image.data(), *to, std::move(value));
        }
        if (!stopped) {
          try {
            PostTableRecord(target, image, blobs);
            highest = std::max(highest, AutoIncOfImage(image.data()));
          } catch (const EVellumEngineError& e) {
            if (!losses.ReportError(e)) stopped = true;
          }
        }
      }
      progress.AfterSlot(r, slots);
    }
    if (!stopped) {
      newData.SetLastAutoInc(std::max(job.lastAutoInc, highest));
      newData.SetHeaderValues(wanted.Description, wanted.UserMajorVersion, wanted.UserMinorVersion);
      target.Words().SaveTextIndexSettings();
      completed = true;
    }
    progress.Finish();
  } catch (...) {
    dropNewTable();
    throw;
  }
  if (!completed) {
    dropNewTable();
    return false;
  }
  // Both tables are closed before the names change.
  try {
    newCursor.CloseCursor();
  } catch (...) {
    dropNewTable();
    throw;
  }
  oldTable.Close(false);
  if (build != nullptr) {
    try {
      build->Commit();
    } catch (...) {
      TFirstFailure failure;
      failure.KeepCurrent();
      if (!build->Committed()) failure.Run([&] { build->Abandon(); });
      failure.Rethrow();
    }
    return true;
  }
  int32_t result = 0;
  if (job.inMemory || job.noBackup)
    result = job.directory.DeleteTable(job.name, job.inMemory);
  else
    result = job.directory.RenameTable(job.name, job.name, true, job.inMemory);
  if (result < 0) RaiseFor(static_cast<uint16_t>(-result), job.name);
  const std::string target = job.inMemory ? job.name : job.directory.Path() + job.name;
  result = copyDirectory->RenameTable(tempName, target, false, job.inMemory);
  if (result < 0) RaiseFor(static_cast<uint16_t>(-result), job.name);
  return true;
}

}  // namespace

// ---- Public operations ----------------------------------------------------------------------

TTablePlan PlanTableBuild(const std::string& folder, const std::string& name, bool hasBlobs,
                          bool replace, bool backups) {
  std::string base = TableFileName("", name, "");
  const size_t slash = base.rfind('/');
  base.insert(slash == std::string::npos ? 0 : slash + 1, ".");
  TTablePlan plan;
  plan.buildName = base + ".new";
  plan.journal = TableFileName(folder, name, kJournalExtension);
  struct TKind {
    std::string_view extension, backup;
  };
  static constexpr TKind kKinds[] = {{kIndexExtension, kIndexBackupExtension},
                                     {kBlobExtension, kBlobBackupExtension},
                                     {kDataExtension, kDataBackupExtension}};
  for (const TKind& kind : kKinds) {
    TBuildStep step;
    step.from = TableFileName(folder, plan.buildName, kind.extension);
    step.to = TableFileName(folder, name, kind.extension);
    if (backups) step.backup = TableFileName(folder, name, kind.backup);
    step.kind = replace ? TBuildStep::Move : TBuildStep::MoveNew;
    if (kind.extension == kBlobExtension && !hasBlobs) {
      if (!replace || ::access(step.to.c_str(), F_OK) != 0) continue;
      step.kind = TBuildStep::Remove;
      step.from.clear();
    }
    plan.steps.push_back(std::move(step));
  }
  // The build table's own journal, should it be left by the build.
  plan.steps.push_back(
      {TBuildStep::Scratch, TableFileName(folder, plan.buildName, kJournalExtension), "", ""});
  return plan;
}

void CheckCursorForRestructure(bool open, bool exclusive, bool readOnly,
                               std::string_view tableName) {
  if (open) RaiseFor(VELLUM_TABLEOPEN, tableName);
  if (!exclusive) RaiseFor(VELLUM_NEEDEXCLACCESS, tableName);
  if (readOnly) RaiseFor(VELLUM_OSEACCES, tableName);
}

void CheckRestructureDefinition(TTableDefinition& definition, bool allowPrimaryWithoutFields,
                                int32_t lastAutoInc, std::string_view tableName) {
  CheckTablePassword(definition.Encrypted, definition.Password, tableName);
  CheckTableLocale(definition.LanguageId, definition.SortId, tableName);
  if (definition.Fields.size() > static_cast<size_t>(kMaxFields) || lastAutoInc < -1)
    RaiseFor(VELLUM_FLDLIMIT, tableName);
  if (definition.SecondaryIndexes.size() > static_cast<size_t>(kMaxSecondaryIndexesAsked))
    RaiseFor(VELLUM_INDEXLIMIT, tableName);
  if (definition.BlobBlockSize < static_cast<uint32_t>(kMinBlobBlockSize))
    RaiseFor(VELLUM_BLOBLIMIT, tableName);
  CheckFieldDefinitions(definition.Fields, tableName);
  int32_t blobFields = 0;
  for (const TFieldDescriptor& field : definition.Fields)
    if (field.Type == ftvBlob) ++blobFields;
  if (blobFields > kMaxBlobFields) RaiseFor(VELLUM_BLOBLIMIT, tableName);
  if (LayoutRecord(definition.Fields) > kMaxRecordSize) RaiseFor(VELLUM_RECTOOBIG, tableName);
  if (definition.SecondaryIndexes.size() > static_cast<size_t>(kMaxSecondaryIndexes))
    RaiseFor(VELLUM_INDEXLIMIT, tableName);
  if (definition.PrimaryIndex.FieldCount == 0 && !allowPrimaryWithoutFields)
    RaiseFor(VELLUM_INVALIDIDXDESC, tableName);
  CheckIndexDefinitions(definition, tableName);
  // Definitions describe keys; the tree state (root, free pages, parameter chain) is the
  // index file's own.
  auto clearTreeState = [](TIndexDescriptor& d) {
    d.RootPage = 0;
    d.FreePage = 0;
    d.ParameterPage = 0;
    d.StoreMark = 0;
    d.Temporary = 0;
  };
  clearTreeState(definition.PrimaryIndex);
  for (TIndexDescriptor& d : definition.SecondaryIndexes) clearTreeState(d);
  clearTreeState(definition.TextIndex);
}

void CreateTable(TDataDirectory& directory, const std::string& name, bool inMemory,
                 TTableDefinition definition, bool allowPrimaryWithoutFields,
                 const TWordIndexRequest& words, bool overwrite) {
  CheckRestructureDefinition(definition, allowPrimaryWithoutFields, -1, name);
  if (!overwrite && directory.TableExists(name, inMemory)) RaiseFor(VELLUM_TABLEEXISTS, name);
  TDataTable* table = MakeTable(directory, name, inMemory, definition, CreationWordSettings(words));
  directory.CloseTable(*table, false);
}

TRestructureResult RestructureTable(TDataDirectory& directory, const std::string& name,
                                    bool inMemory, TTableDefinition definition,
                                    bool allowPrimaryWithoutFields, int32_t lastAutoInc,
                                    const TWordIndexRequest& words, bool noBackup,
                                    const TRestructureCallbacks& callbacks) {
  CheckRestructureDefinition(definition, allowPrimaryWithoutFields, lastAutoInc, name);
  TOpenTable table;
  table.Open(directory, name, inMemory);
  TTableAccess access(*table);
  TDataFile& data = access.Data();
  TIndexFile& index = access.Index();

  TRestructureJob job{directory, name, inMemory, definition, lastAutoInc, {}, noBackup, callbacks};
  if (job.lastAutoInc == -1) job.lastAutoInc = data.LastAutoInc();

  access.Words().LoadTextIndexSettings();
  const TTextIndexSettings& current = access.Words().TextIndexSettings();
  job.words.StopWords = words.StopWords ? *words.StopWords : current.StopWords().Items();
  job.words.SpaceChars = words.SpaceChars.IsEmpty() ? current.SpaceChars() : words.SpaceChars;
  job.words.IncludeChars =
      words.IncludeChars.IsEmpty() ? current.IncludeChars() : words.IncludeChars;

  // What the change needs.
  // A new password of an encrypted table is a new key: every unit is enciphered again.
  bool copy = definition.Encrypted != data.Encrypted() ||
              (definition.Encrypted && !(*table).KeyIsPassword(definition.Password)) ||
              definition.BlobBlockSize != data.BlobBlockSize() ||
              definition.LanguageId != data.LanguageId() || definition.SortId != data.SortId() ||
              definition.Fields.size() != data.FieldDefs().size();
  for (size_t i = 0; !copy && i < definition.Fields.size(); ++i)
    copy = FieldForcesCopy(definition.Fields[i], data.FieldDefs()[i]);

  TRestructureResult result;
  if (copy) {
    result.Kind = TRestructureKind::Copy;
    result.Completed = CopyTable(job, table);
    return result;
  }

  const bool wordsChanged =
      !SameStopWords(current, job.words.StopWords, static_cast<uint16_t>(definition.LanguageId),
                     static_cast<uint16_t>(definition.SortId)) ||
      job.words.SpaceChars != current.SpaceChars() ||
      job.words.IncludeChars != current.IncludeChars() ||
      !SameTextIndexDefinition(index.ReadIndex(kTextSlot),
                               definition.HasTextIndex ? definition.TextIndex : TIndexDescriptor{});
  bool rebuild =
      wordsChanged ||
      static_cast<size_t>(index.SecondaryCount()) != definition.SecondaryIndexes.size() ||
      !SameIndexDefinition(index.ReadIndex(kPrimaryIndexSlot), definition.PrimaryIndex);
  for (int s = 1; !rebuild && s <= index.SecondaryCount(); ++s)
    rebuild = !SameIndexDefinition(index.ReadIndex(s),
                                   definition.SecondaryIndexes[static_cast<size_t>(s - 1)]);
  // A rebuild and the changes in place are one write: the commit at its end, and any failure
  // rolls all of it back through the journal before it passes on.
  TDataTable& open = *table;
  open.BeginAtomicWrite();
  try {
    if (rebuild) {
      result.Kind = TRestructureKind::IndexRebuild;
      result.Completed = RebuildIndexes(job, access, wordsChanged);
    } else {
      TProgress(callbacks, directory.Session().ProgressSteps()).Finish();
    }
    if (result.Completed) {
      UpdateInPlace(job, access);
      open.EndAtomicWrite(true);
    } else {
      open.EndAtomicWrite(false);
      if (open.Journaled()) open.RollBackWrite();
    }
  } catch (...) {
    TFirstFailure failure;
    failure.KeepCurrent();
    open.EndAtomicWrite(false);
    if (open.Journaled()) failure.Run([&] { open.RollBackWrite(); });
    failure.Rethrow();
  }
  table.Close(false);
  return result;
}

}  // namespace vellum
