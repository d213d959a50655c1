/*
 * Checks a table's data file, index file and optional BLOB file against themselves and each other,
 * and returns the disagreements as text lines. One run copies the record images into memory, walks
 * each usable index tree into a list of keys, and compares those with keys built again from the
 * images. BLOB chains are walked last, and the memo text met on the way feeds the comparison of
 * the word index. Pages and blocks are claimed by the first walk that reaches them, which is how
 * cycles and double use show up. The steps depend on limits and tables set by earlier ones, so the
 * order in Run matters. Problems are also counted per file, and those counts decide whether
 * rebuilding the indexes alone is enough.
 */
#include "engine/storage/verify/TableVerifier.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/storage/blob/BlobFile.h"
#include "engine/storage/index/IndexFile.h"
#include "engine/storage/index/IndexKey.h"
#include "engine/storage/index/IndexPage.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/table/DataFile.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/storage/text/TextIndexParameters.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/storage/text/WordList.h"
#include "engine/support/EngineError.h"
#include "engine/support/LittleEndian.h"

namespace vellum {

namespace {

// Cuts at the last separator of either style, so "a/b\t.dat" gives "t.dat". A path without a
// separator comes back whole.
std::string BaseName(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string Num(int64_t value) {
  return std::to_string(value);
}

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// Decides which BLOB fields can have words in the word index. The chains of other BLOB fields are
// walked too, but their bytes are not collected.
bool IsMemoField(const TFieldDescriptor& field) {
  return field.Type == ftvBlob && field.SubType == fstMemo;
}

// The problem lines of one run, cut at the limit.
class TProblems {
 public:
  explicit TProblems(size_t limit) : limit_(limit) {}
  void Add(std::string line) {
    // Past the limit a line is counted but not kept, so a badly damaged table can't fill memory
    // with messages and the reader still learns how many there were.
    if (lines_.size() < limit_)
      lines_.push_back(std::move(line));
    else
      ++dropped_;
  }
  std::vector<std::string> Take() {
    // The note comes on top of the limit: with a limit of 2 and 5 problems the result has 3 lines,
    // the last one saying "... and 3 more problems". The lines are moved out, so this is called
    // once, at the end of a run.
    if (dropped_ > 0) lines_.push_back("... and " + Num(int64_t(dropped_)) + " more problems");
    return std::move(lines_);
  }

 private:
  size_t limit_;
  size_t dropped_ = 0;
  std::vector<std::string> lines_;
};

// The word index's view of the table, read-only: it reads the parameter chain through the
// index file's cache and refuses every change.
class TVerifierWordHost final : public TWordIndexHost {
 public:
  TVerifierWordHost(TIndexFile& index, std::string table, uint16_t languageId, uint16_t sortId,
                    std::vector<TTextField> fields)
      : index_(index),
        table_(std::move(table)),
        languageId_(languageId),
        sortId_(sortId),
        fields_(std::move(fields)) {}

  int32_t FirstParameterPage() override { return index_.ParameterPageNumber(kTextSlot); }
  void SetFirstParameterPage(int32_t /*page*/) override { Refuse(); }
  int32_t AllocatePage() override { Refuse(); }
  // The pin lasts until return, so the bytes are copied out before it ends. A page that is not a
  // parameter page gives zeroed data with its real type, which leaves the judgement to the word
  // index.
  void ReadPage(int32_t page, uint8_t& type, int32_t& next, TParameterData& data) override {
    TPinnedPage p(index_.FetchPage(kTextSlot, page, false));
    type = p->Type;
    next = p->Next;
    if (type == ptParameter)
      std::memcpy(data.data(), p->RawBytes(), kParameterDataSize);
    else
      data.fill(0);
  }
  void WritePage(int32_t, uint8_t, int32_t, const TParameterData&) override { Refuse(); }

  std::string_view TableName() const override { return table_; }
  uint16_t LanguageId() const override { return languageId_; }
  uint16_t SortId() const override { return sortId_; }
  const TCharOrderMap& CharOrderMap() const override { return order_; }
  std::vector<TTextField> TextIndexFields() const override { return fields_; }
  uint8_t CurrentIndex() const override { return current_; }
  void SetCurrentIndex(uint8_t slot) override { current_ = slot; }
  void InsertKey(const uint8_t*, int32_t) override { Refuse(); }
  bool DeleteKey(const uint8_t*) override { Refuse(); }
  bool ScanKeyRange(const uint8_t*, const uint8_t*, TRecordsBitmap&) override { Refuse(); }
  // No cursor stands behind this host, so there are no open values to offer; the memo text comes
  // from the verifier's own walk of the chains.
  void OpenBlobValues(uint16_t, std::vector<TOpenBlobValue>& values) override { values.clear(); }
  void ReadBlobValue(const uint8_t*, uint16_t, std::string&) override { Refuse(); }

 private:
  // Being noreturn, this lets the overrides with a result end without a return statement. It
  // throws a logic_error, which the handlers for engine errors below do not catch: a call that
  // lands here is a programming mistake and must not be reported as a problem of the table.
  [[noreturn]] static void Refuse() {
    throw std::logic_error("the table verifier changes nothing in the word index");
  }

  // Not owned; the index file must outlive the host.
  TIndexFile& index_;
  std::string table_;
  uint16_t languageId_;
  uint16_t sortId_;
  std::vector<TTextField> fields_;
  TCharOrderMap order_{};
  uint8_t current_ = 0;
};

// One leaf entry of an index as the walk found it.
struct TScanEntry {
  int32_t record;
  int32_t page;
  // An offset and not a pointer, because keys grows during the walk and may move its storage.
  uint32_t keyOffset;  // into TIndexScan::keys
};

// What the walk of one index's tree gathered.
struct TIndexScan {
  bool usable = false;  // the layout is known, so keys can be compared with records
  TKeyLayout layout;
  int keyLength = 0;
  std::vector<uint8_t> keys;
  std::vector<TScanEntry> entries;  // sorted by record, then key, after the walk

  // The pointer holds only while keys does not grow, so it is used after the walk has finished.
  const uint8_t* Key(const TScanEntry& e) const { return keys.data() + e.keyOffset; }
};

// Who a page belongs to, as the walks claim them.
enum TPageKind : uint16_t { pkNone = 0, pkTree = 1, pkFreeList = 2, pkParameters = 3 };
struct TPageOwner {
  // Kind and slot together name the owner. When a page is claimed twice with both equal, the walk
  // has come back to its own pages, and the message adds "(a cycle)".
  uint16_t kind = pkNone;
  uint16_t slot = 0;
};

// One page copied out of the cache, so that no page stays pinned during a walk.
struct TPageCopy {
  uint8_t type = 0;
  int count = 0;
  int32_t prev = 0;
  int32_t next = 0;
  bool compressedLeaf = false;
  // The keys lie back to back without separators: entry pos, counted from 1, starts at (pos - 1) *
  // key length. The vectors pointers and counts use the same order.
  std::vector<uint8_t> keys;
  std::vector<int32_t> pointers;
  std::vector<int32_t> counts;
};

// The state of one tree walk.
struct TTreeWalk {
  int slot = 0;
  TPageFormat format;
  TIndexScan* scan = nullptr;
  // Zero until the first leaf is met; that leaf sets the level on which the others are expected.
  int leafDepth = 0;
  // Indexed by depth, the root being level 1; 0 means no page of that level was met yet. VisitPage
  // does not descend below kMaxTreeDepth, which keeps the index inside the array.
  std::array<int32_t, kMaxTreeDepth + 2> lastAtLevel{};
  // The next link of the page in lastAtLevel. It can't be judged until the right-hand neighbour is
  // reached or the walk ends, so it is held here.
  std::array<int32_t, kMaxTreeDepth + 2> lastNextAtLevel{};
  // Empty until a leaf with entries was met. It carries the order check across the border between
  // two leaves.
  std::vector<uint8_t> lastLeafKey;
  int32_t lastLeafPage = 0;
};

// A BLOB value of a live record, as owner of its blocks.
struct TBlobOwner {
  int32_t record;
  uint16_t field;
};

constexpr int32_t kFreeChainOwner = -1;

class TTableVerifier {
 public:
  // Members are initialized in the order they are declared, so dataName_ is ready when tableName_
  // is cut from it: "orders.dat" gives "orders", and a name without a dot stays whole because
  // rfind then returns npos.
  TTableVerifier(TDataFile& data, TIndexFile& index, TBlobFile* blob, size_t maxProblems)
      : data_(data),
        index_(index),
        blob_(blob),
        problems_(maxProblems),
        dataName_(BaseName(data.FileName)),
        indexName_(BaseName(index.FileName)),
        blobName_(blob ? BaseName(blob->FileName) : std::string("BLOB file")),
        tableName_(dataName_.substr(0, dataName_.rfind('.'))) {}

  // Requires: Run has returned. The problems lie in the index file alone, whose header (the
  // index definitions) passed its checks: the indexes can be built again from the records.
  bool IndexesOnly() const {
    // Without an index problem the answer is false, so a table with nothing to report doesn't ask
    // for a rebuild. The counters go on past the line limit, so the answer doesn't depend on how
    // many lines were kept.
    return indexProblems_ > 0 && dataProblems_ == 0 && blobProblems_ == 0 && !indexHeaderRefused_;
  }

  std::vector<std::string> Run() {
    // Both files are tested before returning, so that two closed files give two lines. Nothing
    // below can work without either of them.
    if (!data_.IsOpen || !index_.IsOpen) {
      if (!data_.IsOpen) DataProblem("the file is not open");
      if (!index_.IsOpen) IndexProblem("the file is not open");
      return problems_.Take();
    }
    if (blob_ != nullptr && !blob_->IsOpen) {
      BlobProblem("the file is not open");
      // From here a closed BLOB file is handled like one that was not given: later steps test for
      // null, and the records and indexes are still checked.
      blob_ = nullptr;
    }
    // The order of the steps carries data. CheckDataHeader sets slots_, which sizes the images;
    // CheckRecordSlots counts the live records that CheckIndexHeader compares; CheckIndexHeader
    // sets the page limit and the owner table that the walks need. The value chains claim their
    // blocks before the free chain does, and lost blocks are what remains after both.
    fields_ = data_.FieldDefs();
    CheckDataHeader();
    LoadRecords();
    CheckRecordSlots();
    CheckFreeRecordChain();
    CheckIndexHeader();
    WalkIndexes();
    for (int slot = 0; slot < kIndexSlotCount; ++slot) MatchFieldKeys(slot);
    MatchDeletedKeys();
    PrepareBlobs();
    PrepareWords();
    CheckBlobsAndWords();
    CheckBlobFreeChain();
    CheckLostBlocks();
    return problems_.Take();
  }

 private:
  // ---- Messages ----
  void DataProblem(const std::string& text) {
    // Counted before Add, which may drop the line: the counters cover problems beyond the limit as
    // well.
    ++dataProblems_;
    problems_.Add(dataName_ + ": " + text);
  }
  void IndexProblem(const std::string& text) {
    ++indexProblems_;
    problems_.Add(indexName_ + ": " + text);
  }
  // A record whose key an index lacks: named by the record in the data file, but the index is
  // what is out of step, and building it again from the records mends it.
  void MissingKeyProblem(const std::string& text) {
    ++indexProblems_;
    problems_.Add(dataName_ + ": " + text);
  }
  void BlobProblem(const std::string& text) {
    ++blobProblems_;
    problems_.Add(blobName_ + ": " + text);
  }
  static std::string ErrorText(const EVellumEngineError& e) { return e.what(); }

  std::string FieldName(uint16_t number) const {
    // Field numbers count from 1. The number may come from the bytes of a damaged key, so one out
    // of range is printed as "#7" and not used to index the definitions.
    if (number >= 1 && number <= fields_.size()) return Quoted(fields_[number - 1].Name.Get());
    return "#" + Num(number);
  }
  std::string IndexLabel(int slot) const {
    if (slot == kPrimaryIndexSlot) return "primary index";
    if (slot == kDeletedSlot) return "index " + Quoted(kDeletedIndexName);
    if (slot == kTextSlot) return "index " + Quoted(kTextIndexName);
    return "index " + Quoted(index_.IndexName(slot));
  }
  std::string OwnerLabel(const TPageOwner& owner) const {
    switch (owner.kind) {
      case pkTree:
        return "the tree of the " + IndexLabel(owner.slot);
      case pkFreeList:
        return "the free-page list of the " + IndexLabel(owner.slot);
      case pkParameters:
        return "the parameter chain of the " + IndexLabel(kTextSlot);
      default:
        return "nothing";
    }
  }
  std::string BlobOwnerLabel(int32_t owner) const {
    if (owner == kFreeChainOwner) return "the free chain";
    // Requires: owner is not 0. An unclaimed block has no entry here, so callers test for 0 before
    // asking for a label.
    const TBlobOwner& o = blobOwners_[size_t(owner - 1)];
    return "the value of field " + FieldName(o.field) + " of record " + Num(o.record);
  }
  static std::string Ranges(const std::vector<int32_t>& numbers, const std::string& one,
                            const std::string& many) {
    // Requires: numbers is ascending and not empty. Neighbours are joined, so 3, 4, 5, 9 with
    // "block" and "blocks" gives "blocks 3 to 5, 9", while a lone 7 gives "block 7". The singular
    // goes by the count of numbers, so one range of several still takes the plural.
    std::string out;
    for (size_t i = 0; i < numbers.size();) {
      size_t j = i;
      while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
      if (!out.empty()) out += ", ";
      out += Num(numbers[i]);
      if (j > i) out += " to " + Num(numbers[j]);
      i = j + 1;
    }
    return (numbers.size() == 1 ? one : many) + " " + out;
  }

  // ---- Data file ----
  void CheckDataHeader() {
    const TDataFileHeader& h = data_.Header();
    recordSize_ = h.RecordSize;
    // The header holds the number the next record will get, so 1 means an empty table and 13 means
    // 12 slots.
    headerSlots_ = h.NextRecordNumber - 1;
    if (h.NextRecordNumber < 1 || h.NextRecordNumber > kMaxRecordNumber + 1) {
      DataProblem("header: next record number " + Num(h.NextRecordNumber) + " is outside 1 to " +
                  Num(int64_t(kMaxRecordNumber) + 1));
      // With a count that can't be believed no slot is loaded, since the count sizes the image
      // buffer and bounds the loops over records.
      headerSlots_ = 0;
    }
    if (h.FirstFreeRecord < 0 || h.FirstFreeRecord > headerSlots_)
      DataProblem("header: first free record " + Num(h.FirstFreeRecord) +
                  " is not a record slot (the table has " + Num(headerSlots_) + ")");
    // The header and the definitions against each other; the file size given is the one the
    // header implies, since records appended in the cache are not in the file yet.
    try {
      // The check is handed a copy, so fields_ stays as it was read whatever the call does with
      // its argument.
      std::vector<TFieldDescriptor> copy = fields_;
      VerifyDataHeader(h, copy, data_.DataOffset() + int64_t(headerSlots_) * recordSize_,
                       tableName_);
    } catch (const EVellumEngineError& e) {
      DataProblem("header and field definitions: " + ErrorText(e));
    }
    int blobFields = 0;
    for (const TFieldDescriptor& f : fields_)
      if (f.Type == ftvBlob) ++blobFields;
    if (blobFields != h.BlobFieldCount)
      DataProblem("header: BLOB field count " + Num(h.BlobFieldCount) + ", the definitions hold " +
                  Num(blobFields));
    if (blobFields > 0 && blob_ == nullptr)
      DataProblem("the table has BLOB fields but no BLOB file was given to check");
    // The deleted flag is read at byte 0 of an image, the free link at bytes 1 to 4 and the
    // auto-increment number at bytes 5 to 8. In a shorter record those reads would run into the
    // next image, so no slot is loaded.
    if (recordSize_ < kRecordHeaderSize) {
      DataProblem("header: record size " + Num(recordSize_) + " is below 9");
      headerSlots_ = 0;
    }
    // Records the header counts beyond the file must be in the cache (appended, not yet
    // written); the first one that is not ends what can be read.
    const int64_t bytes = data_.GetSize() - data_.DataOffset();
    fileSlots_ = 0;
    if (recordSize_ >= kRecordHeaderSize && bytes > 0) {
      // Whole slots only, capped so that the cast fits. With 1050 bytes and a record size of 100
      // the file holds 10 slots, and the 50 bytes left over are reported as an end inside slot 11.
      fileSlots_ = int32_t(std::min<int64_t>(bytes / recordSize_, kMaxRecordNumber));
      if (bytes % recordSize_ != 0)
        DataProblem("the file ends inside record slot " + Num(fileSlots_ + 1));
    }
    // The file never shrinks below what the header counts except when the table is emptied,
    // so slots past the header's count mean a header that lost count of them.
    if (fileSlots_ > headerSlots_)
      DataProblem("header: next record number " + Num(h.NextRecordNumber) + " counts " +
                  Num(headerSlots_) + " record slots, the file holds " + Num(fileSlots_));
    // Starts from the smaller count and grows by one slot as long as the cache has the next one.
    // With 12 slots in the header and 10 in the file, cached records 11 and 12 bring it to 12; if
    // 11 is not cached it stays at 10, even when 12 is, because slots_ must describe a run without
    // gaps.
    slots_ = std::min(headerSlots_, fileSlots_);
    while (slots_ < headerSlots_ && data_.CachedRecord(slots_ + 1) != nullptr) ++slots_;
    if (slots_ < headerSlots_)
      DataProblem("header: next record number " + Num(h.NextRecordNumber) + " counts " +
                  Num(headerSlots_) + " record slots, the file and the cache hold " + Num(slots_));
  }

  void LoadRecords() {
    const size_t size = size_t(std::max(recordSize_, 0));
    // Images lie back to back, record n at (n - 1) * size. The flags in readable_ have one element
    // more, so that they can be indexed by the record number itself.
    images_.assign(size_t(slots_) * size, 0);
    readable_.assign(size_t(slots_) + 1, 0);
    const int32_t batch = data_.RecordsPerBatch();
    for (int32_t n = 1; n <= slots_; ++n) {
      try {
        // Read ahead only inside the file: slots past it are in the cache.
        const bool ahead = int64_t(n) + batch - 1 <= fileSlots_;
        // With batches of 8 and 20 slots in the file, record 13 still reads ahead (13 + 7 = 20)
        // and record 14 does not.
        TRecord* record = data_.GetRecord(nullptr, n, TReadDirection::Forward, false, ahead);
        if (record == nullptr) {
          DataProblem("record " + Num(n) + " cannot be read");
          continue;
        }
        // The image is copied and the record released at once, so the loop holds no cached record
        // from one slot to the next, and the later checks work on this copy.
        std::memcpy(&images_[size_t(n - 1) * size], record->Image(), size);
        data_.ReleaseRecord(record);
        readable_[size_t(n)] = 1;
      } catch (const EVellumEngineError& e) {
        // An error costs one record: its readable flag stays 0 and the loop goes on with the next
        // slot.
        DataProblem("record " + Num(n) + " cannot be read: " + ErrorText(e));
      }
    }
  }

  // Requires: n is 1 to slots_. A slot that could not be read has an image of zeros, which looks
  // like a live record, so callers ask Readable or Live first.
  const uint8_t* Image(int32_t n) const { return &images_[size_t(n - 1) * size_t(recordSize_)]; }
  bool Readable(int32_t n) const { return n >= 1 && n <= slots_ && readable_[size_t(n)]; }
  bool Live(int32_t n) const { return Readable(n) && Image(n)[0] == 0; }
  int32_t AutoInc(int32_t n) const { return LoadLE<int32_t>(Image(n) + 5); }

  // A stored field lies inside the record.
  bool FieldFits(const TFieldDescriptor& f) const {
    // The null flag takes one byte before the value: a field at offset 9 with 4 stored bytes needs
    // a record of at least 14. An auto-increment field gives false as well, because AutoInc reads
    // its number from the slot header; SlotLayout therefore tests for such fields separately.
    return !IsAutoIncField(f) && f.NotStored == 0 &&
           int32_t(f.Offset) + 1 + StoredLengthOf(f.Type, f.Size) <= recordSize_ &&
           f.Offset >= kRecordHeaderSize;
  }

  void CheckRecordSlots() {
    const TDataFileHeader& h = data_.Header();
    std::vector<std::pair<int32_t, int32_t>> numbers;  // auto-increment number, record
    for (int32_t n = 1; n <= slots_; ++n) {
      if (!Readable(n)) continue;
      const uint8_t* image = Image(n);
      // A flag above 1 is reported, but the slot then counts as deleted, as any value other than 0
      // does throughout the checks.
      if (image[0] > 1) DataProblem("record " + Num(n) + ": deleted flag " + Num(image[0]));
      if (image[0] != 0) continue;
      ++liveCount_;
      const int32_t autoInc = AutoInc(n);
      // Collected for live records only, so a deleted slot may carry the same number as a live one
      // without a report.
      numbers.emplace_back(autoInc, n);
      if (autoInc > h.LastAutoInc)
        DataProblem("record " + Num(n) + ": auto-increment number " + Num(autoInc) +
                    " is above the last one the header gave out (" + Num(h.LastAutoInc) + ")");
      for (const TFieldDescriptor& f : fields_) {
        if (!FieldFits(f)) continue;
        const uint8_t* at = image + f.Offset;
        const int length = StoredLengthOf(f.Type, f.Size);
        const std::string where = "record " + Num(n) + " field " + Quoted(f.Name.Get()) + ": ";
        if (at[0] > 1) {
          DataProblem(where + "null flag " + Num(at[0]));
          // With an unknown null flag it is not clear whether the bytes hold a value, so the
          // checks by field type are skipped.
          continue;
        }
        if (at[0] == 0) {
          if (std::any_of(at + 1, at + 1 + length, [](uint8_t b) { return b != 0; }))
            DataProblem(where + "blank, but its value bytes are not zero");
          continue;
        }
        // The search stays within the stored length, so a text without its zero can't lead into
        // the next field.
        if (f.Type == ftvString && std::memchr(at + 1, 0, size_t(length)) == nullptr)
          DataProblem(where + "the text has no terminating zero");
        if (f.Type == ftvBoolean && LoadLE<uint16_t>(at + 1) > 1)
          DataProblem(where + "boolean value " + Num(LoadLE<uint16_t>(at + 1)));
        if (f.Type == ftvBlob && LoadLE<int32_t>(at + 5) > h.LastBlobStamp)
          DataProblem(where + "BLOB stamp " + Num(LoadLE<int32_t>(at + 5)) +
                      " is above the last one the header gave out (" + Num(h.LastBlobStamp) + ")");
      }
    }
    // Sorting by number and then record puts equal numbers side by side, in record order. Three
    // records that share a number give two lines, first with second and second with third.
    std::sort(numbers.begin(), numbers.end());
    for (size_t i = 1; i < numbers.size(); ++i)
      if (numbers[i].first == numbers[i - 1].first)
        DataProblem("records " + Num(numbers[i - 1].second) + " and " + Num(numbers[i].second) +
                    " have the same auto-increment number " + Num(numbers[i].first));
  }

  void CheckFreeRecordChain() {
    // Marks the records already met. Each step of the loop marks a new one or stops, so even a
    // chain that bites its own tail comes to an end.
    std::vector<char> onChain(size_t(slots_) + 1, 0);
    int32_t from = 0;  // 0: the header
    int32_t n = data_.Header().FirstFreeRecord;
    // Names the link that led to the current record, since that link is what is wrong and not the
    // record it points to. The variable from still holds the previous record at that moment.
    auto origin = [&] {
      return from == 0 ? std::string("the header's first free record")
                       : "the free link of record " + Num(from);
    };
    // Stays true as long as the chain was followed to an end. When it breaks off, the records
    // behind the break are unknown, and listing them as lost would only repeat the same damage. A
    // cycle leaves it true: whatever the chain can reach has been seen by then.
    bool complete = true;
    while (n != 0) {
      if (n < 1 || n > slots_) {
        DataProblem("free chain: " + origin() + " is " + Num(n) + ", not a record slot");
        complete = false;
        break;
      }
      if (onChain[size_t(n)]) {
        DataProblem("free chain: " + origin() + " comes back to record " + Num(n) + " (a cycle)");
        break;
      }
      onChain[size_t(n)] = 1;
      if (!Readable(n)) {
        complete = false;
        break;
      }
      if (Image(n)[0] == 0) {
        DataProblem("free chain: " + origin() + " leads to live record " + Num(n));
        complete = false;
        break;
      }
      from = n;
      // The free link of a deleted slot lies right behind its flag, at bytes 1 to 4.
      n = LoadLE<int32_t>(Image(n) + 1);
    }
    // Without primary key fields deleted slots are never reused, so only the last one freed
    // heads the chain.
    if (!complete || index_.NoPrimaryKey()) return;
    std::vector<int32_t> lost;
    for (int32_t r = 1; r <= slots_; ++r)
      if (Readable(r) && Image(r)[0] != 0 && !onChain[size_t(r)]) lost.push_back(r);
    if (!lost.empty())
      DataProblem(Ranges(lost, "deleted record", "deleted records") + " not on the free chain");
  }

  // ---- Index file ----
  void CheckIndexHeader() {
    try {
      index_.VerifyHeader(fields_);
    } catch (const EVellumEngineError& e) {
      // Remembered because a rebuild takes its index definitions from this header; with it
      // refused, IndexesOnly says no. The checks go on with what the header holds.
      indexHeaderRefused_ = true;
      IndexProblem("header: " + ErrorText(e));
    }
    const int32_t next = index_.NextPageNumber();
    if (next < 1) IndexProblem("header: next page number " + Num(next));
    // Pages the header counts beyond the file must be cached (new, not yet written).
    int64_t cached = 0;
    for (int slot = 0; slot < kIndexSlotCount; ++slot)
      if (!index_.IsTemporarySlot(slot)) cached += int64_t(index_.CachedPages(slot));
    // The header fills the place of one page, so a file ten pages long has pages 1 to 9. A file
    // shorter than that gives 0 and not -1.
    const int64_t filePages = std::max<int64_t>(index_.GetSize() / kPageSize - 1, 0);
    // The highest page number that a link may name. With a next page number of 13, 9 pages in the
    // file and 2 in the caches, the limit is 11 of the 12 counted, and the gap is reported below.
    // Temporary indexes are left out because their pages are in another file.
    pageLimit_ = int32_t(
        std::clamp<int64_t>(std::min<int64_t>(next - 1, filePages + cached), 0, kMaxPageNumber));
    if (pageLimit_ < next - 1)
      IndexProblem("header: next page number " + Num(next) + " counts " + Num(next - 1) +
                   " pages, the file holds " + Num(filePages) + " and the caches " + Num(cached));
    pageOwners_.assign(size_t(pageLimit_) + 1, TPageOwner{});
    if (index_.RecordCount() != liveCount_)
      IndexProblem("header: record count " + Num(index_.RecordCount()) + ", the data file holds " +
                   Num(liveCount_) + " live records");
    const TIndexDescriptor primary = index_.ReadIndex(kPrimaryIndexSlot);
    if (index_.NoPrimaryKey() && primary.FieldCount != 0)
      IndexProblem("header: the no-primary-key flag is set, but the primary index has key fields");
    if (!index_.NoPrimaryKey() && primary.FieldCount == 0)
      IndexProblem(
          "header: the primary index has no key fields, but the no-primary-key flag is "
          "not set");
    secondaryCount_ = index_.SecondaryCount();
    // Capped so that a damaged count can't make FieldIndexSlot take a slot past the secondary
    // indexes for one of them.
    if (secondaryCount_ > kMaxSecondaryIndexes) secondaryCount_ = kMaxSecondaryIndexes;
  }

  // Whether the slot holds an index whose keys every live record must have.
  bool FieldIndexSlot(int slot) const {
    // Without a primary key the primary slot is not walked; WalkIndexes then expects it to have
    // neither a root page nor free pages.
    if (slot == kPrimaryIndexSlot) return !index_.NoPrimaryKey();
    return slot >= 1 && slot <= secondaryCount_;
  }
  bool WalkedSlot(int slot) const {
    return FieldIndexSlot(slot) || slot == kDeletedSlot || slot == kTextSlot;
  }

  // The key layout of a slot, or false (with the reason reported) when its keys cannot be
  // built from the records.
  bool SlotLayout(int slot, TKeyLayout& layout) {
    try {
      layout =
          index_.KeyLayoutOf(slot, fields_, uint16_t(data_.LanguageId()), uint16_t(data_.SortId()));
    } catch (const EVellumEngineError& e) {
      IndexProblem(IndexLabel(slot) + ": its key fields cannot be laid out: " + ErrorText(e));
      return false;
    }
    const TIndexDescriptor d = index_.ReadIndex(slot);
    // The length that the definitions call for, or -1 when an ordinary index has no key fields, so
    // that it matches no real length. Keys are later compared over the full length of the layout,
    // so layout, descriptor and definitions must agree before a tree is walked.
    int expected;
    if (slot == kDeletedSlot)
      expected = kDeletedKeyLength;
    else if (slot == kTextSlot)
      expected = kTextKeyLength;
    else
      expected = d.FieldCount == 0 ? -1 : IndexKeyLength(d, fields_);
    if (d.KeyLength != expected || layout.keyLength != d.KeyLength) {
      IndexProblem(IndexLabel(slot) + ": key length " + Num(d.KeyLength) +
                   (expected < 0 ? std::string(", but its key fields make no key")
                                 : ", its key fields make " + Num(expected)));
      return false;
    }
    // BuildKey reads the record image at the offsets of the key fields. A field that reaches past
    // the record would make it read beyond the image, so such an index is given up here.
    if (slot != kDeletedSlot && slot != kTextSlot)
      for (int i = 0; i < layout.fieldCount; ++i) {
        const TFieldDescriptor& f = fields_[d.FieldNumbers[size_t(i)] - 1];
        if (!IsAutoIncField(f) && !FieldFits(f)) {
          IndexProblem(IndexLabel(slot) + ": key field " + Quoted(f.Name.Get()) +
                       " lies outside the record");
          return false;
        }
      }
    return true;
  }

  void WalkIndexes() {
    for (int slot = 0; slot < kIndexSlotCount; ++slot) {
      const int32_t root = index_.RootPageNumber(slot);
      if (!WalkedSlot(slot)) {
        if (root != 0 || index_.FreeListHead(slot) != 0)
          IndexProblem("index slot " + Num(slot) + " holds no index but has root page " +
                       Num(root) + " and free-page list " + Num(index_.FreeListHead(slot)));
        continue;
      }
      TIndexScan& scan = scans_[size_t(slot)];
      scan.usable = SlotLayout(slot, scan.layout);
      scan.keyLength = scan.layout.keyLength;
      // An index without a usable layout is not walked, as its keys can't be put in order. Its
      // scan stays empty and the matching steps skip it through the same flag, so its records are
      // not reported as lacking keys.
      if (!scan.usable) continue;
      // The tree claims its pages before the free list does. A page in both is thus reported from
      // the free-page link, with the tree named as its owner.
      WalkTree(slot, scan);
      WalkFreePages(slot);
    }
    WalkParameterChain();
    // Pages that no tree, list or chain reaches are not reported: removing an index leaves
    // its free pages so, and they are harmless.
  }

  // Claims page p for the owner; false (reported) when it is outside the file or claimed.
  bool ClaimPage(int slot, int32_t p, TPageOwner owner, const std::string& from) {
    // Temporary pages have an owner map of their own, because page 5 of the temporary file and
    // page 5 of the index file are different pages.
    if (index_.IsTemporarySlot(slot)) {
      // Temporary indexes number the pages of their own file; FetchPage checks the range.
      if (p < 1) {
        IndexProblem(from + " links to page " + Num(p) + " of the temporary file");
        return false;
      }
      // emplace leaves an existing entry alone, so the first owner stays on record and can be
      // named in the message.
      auto [it, fresh] = temporaryOwners_.emplace(p, owner);
      if (!fresh) {
        IndexProblem(from + " links to page " + Num(p) + " of the temporary file, which is " +
                     "already in " + OwnerLabel(it->second));
        return false;
      }
      return true;
    }
    // Checked before the owner table is indexed. Chain walks stop at link 0 before they get here,
    // so 0 arrives only as a child pointer and is refused like any other number out of range.
    if (p < 1 || p > pageLimit_) {
      IndexProblem(from + " links to page " + Num(p) + ", which is not a page of the file (1 to " +
                   Num(pageLimit_) + ")");
      return false;
    }
    TPageOwner& held = pageOwners_[size_t(p)];
    if (held.kind != pkNone) {
      IndexProblem(from + " links to page " + Num(p) + ", which is already in " + OwnerLabel(held) +
                   (held.kind == owner.kind && held.slot == owner.slot ? " (a cycle)" : ""));
      return false;
    }
    // After a false return the caller must not follow the page. This is what ends recursion and
    // chain walks on damaged links.
    held = owner;
    return true;
  }

  bool CopyPage(int slot, int32_t p, TPageCopy& copy) {
    try {
      TPinnedPage page(index_.FetchPage(slot, p, false));
      copy.type = page->Type;
      copy.count = page->Count();
      copy.prev = page->Prev;
      copy.next = page->Next;
      copy.compressedLeaf = page->IsCompressedLeaf();
      // A parameter page holds raw bytes and no entries, so its count is cleared before the loop
      // below would read keys out of them.
      if (page->Type == ptParameter) copy.count = 0;
      const size_t k = page->KeyLength;
      copy.keys.resize(size_t(copy.count) * k);
      copy.pointers.resize(size_t(copy.count));
      copy.counts.resize(size_t(copy.count));
      // Page positions count from 1, the vectors of the copy from 0.
      for (int pos = 1; pos <= copy.count; ++pos) {
        std::memcpy(&copy.keys[size_t(pos - 1) * k], page->Key(pos), k);
        copy.pointers[size_t(pos - 1)] = page->Pointer(pos);
        copy.counts[size_t(pos - 1)] = page->RecordCount(pos);
      }
      return true;
    } catch (const EVellumEngineError& e) {
      IndexProblem("page " + Num(p) + " (" + IndexLabel(slot) +
                   ") cannot be read: " + ErrorText(e));
      return false;
    }
  }

  // Keys in order: strictly ascending, but deleted slots of "Sys Deleted" may share a key
  // (records posted with kept auto-increment numbers can repeat a deleted slot's number).
  bool InOrder(const TIndexScan& scan, const uint8_t* a, const uint8_t* b) const {
    const int c = CompareKeys(scan.layout, a, b, scan.keyLength);
    if (c < 0) return true;
    // The first byte of a "Sys Deleted" key is the deleted flag. Two keys with flag 1 and number
    // 42 may stand side by side; two with flag 0 and number 42 are reported as equal.
    return c == 0 && scan.layout.slot == kDeletedSlot && a[0] == 1;
  }

  void WalkTree(int slot, TIndexScan& scan) {
    const int32_t root = index_.RootPageNumber(slot);
    // No root page means no keys. The scan stays empty but usable, so the matching steps still
    // report the records that should have had one.
    if (root == 0) return;
    TTreeWalk walk;
    walk.slot = slot;
    walk.format = index_.FormatOf(slot);
    walk.scan = &scan;
    VisitPage(walk, root, 1, "the root of the " + IndexLabel(slot), 0, nullptr);
    // VisitPage judges a next link when the page to its right turns up. The last page of each
    // level has none, so its link is checked here.
    for (int depth = 1; depth <= kMaxTreeDepth; ++depth)
      if (walk.lastAtLevel[size_t(depth)] != 0 && walk.lastNextAtLevel[size_t(depth)] != 0)
        IndexProblem("page " + Num(walk.lastAtLevel[size_t(depth)]) + " (" + IndexLabel(slot) +
                     "): next-page link " + Num(walk.lastNextAtLevel[size_t(depth)]) +
                     " at the right end of its level, expected 0");
    // The walk delivers the entries in key order; matching needs them grouped by record. Within a
    // record they go by plain bytes, the same order that ExpectedWordKeys gives its keys, and
    // CheckBlobsAndWords relies on that when it merges the two.
    std::sort(scan.entries.begin(), scan.entries.end(),
              [&](const TScanEntry& a, const TScanEntry& b) {
                if (a.record != b.record) return a.record < b.record;
                return std::memcmp(scan.Key(a), scan.Key(b), size_t(scan.keyLength)) < 0;
              });
  }

  // Walks the subtree of page p: the number of keys below it, or -1 when it could not be
  // walked.
  int64_t VisitPage(TTreeWalk& w, int32_t p, int depth, const std::string& from, int32_t parent,
                    const uint8_t* parentKey) {
    const int slot = w.slot;
    const TIndexScan& scan = *w.scan;
    const size_t k = size_t(scan.keyLength);
    // Claimed before it is read, so a child pointer that leads back to an ancestor or to a page
    // already visited stops here and can't recurse without end.
    if (!ClaimPage(slot, p, {pkTree, uint16_t(slot)}, from)) return -1;
    TPageCopy page;
    if (!CopyPage(slot, p, page)) return -1;
    const std::string where = "page " + Num(p) + " (" + IndexLabel(slot) + "): ";
    const bool root = depth == 1;
    const bool leaf = page.type == ptLeaf || page.type == ptRootLeaf;
    if (page.type == ptParameter) {
      IndexProblem(where + "a parameter page inside the tree");
      return -1;
    }
    if (root && page.type != ptRootBranch && page.type != ptRootLeaf)
      IndexProblem(where + "the root has page type " + Num(page.type));
    if (!root && (page.type == ptRootBranch || page.type == ptRootLeaf))
      IndexProblem(where + "page type " + Num(page.type) + " below the root");
    // Level links follow the order of the walk.
    const size_t level = size_t(depth);
    // Children are visited from left to right, so the pages of a level arrive in link order. If
    // level 2 has pages 5, 8 and 6, page 8 must link back to 5 and page 5 forward to 8; the first
    // page of a level must link back to 0.
    if (page.prev != w.lastAtLevel[level])
      IndexProblem(where + "previous-page link " + Num(page.prev) + ", expected " +
                   Num(w.lastAtLevel[level]));
    if (w.lastAtLevel[level] != 0 && w.lastNextAtLevel[level] != p)
      IndexProblem("page " + Num(w.lastAtLevel[level]) + " (" + IndexLabel(slot) +
                   "): next-page link " + Num(w.lastNextAtLevel[level]) + ", expected " + Num(p));
    // Done before the test for an empty page, so that such a page still takes its place in the
    // level and its neighbours are not reported for linking to it.
    w.lastAtLevel[level] = p;
    w.lastNextAtLevel[level] = page.next;
    if (page.count == 0) {
      IndexProblem(where + "an empty page in the tree");
      return 0;
    }
    // A branch entry repeats the first key of its child byte for byte, so even a key that would
    // compare as equal under a collation counts as different here.
    if (parentKey != nullptr && std::memcmp(parentKey, page.keys.data(), k) != 0)
      IndexProblem(where + "its first key differs from its entry in page " + Num(parent));
    // The limits below count entries of fixed size, so they are not applied to compressed leaves.
    if (!page.compressedLeaf) {
      // The root may be less than half full, other pages may not. The half is rounded down: with a
      // capacity of 9, 4 entries are enough.
      const int capacity = leaf ? w.format.FixedLeafCapacity() : w.format.BranchCapacity();
      if (page.count > capacity)
        IndexProblem(where + "holds " + Num(page.count) + " entries, more than its capacity " +
                     Num(capacity));
      else if (!root && page.count < capacity / 2)
        IndexProblem(where + "holds " + Num(page.count) + " entries, fewer than half of its " +
                     "capacity " + Num(capacity));
    }
    if (root && !leaf && page.count < 2) IndexProblem(where + "a root branch with one entry");
    for (int pos = 2; pos <= page.count; ++pos) {
      const uint8_t* a = &page.keys[size_t(pos - 2) * k];
      const uint8_t* b = &page.keys[size_t(pos - 1) * k];
      if (InOrder(scan, a, b)) continue;
      const bool equal = CompareKeys(scan.layout, a, b, scan.keyLength) == 0;
      IndexProblem(where + (equal ? "equal keys" : "keys out of order") + " at entries " +
                   Num(pos - 1) + " and " + Num(pos));
    }
    if (leaf) {
      if (w.leafDepth == 0) w.leafDepth = depth;
      if (depth != w.leafDepth)
        IndexProblem(where + "a leaf on level " + Num(depth) + ", other leaves are on level " +
                     Num(w.leafDepth));
      // The loop above compared the keys inside this page; this compares its first key with the
      // last one of the leaf before it. Empty pages have already returned, so both keys exist.
      if (!w.lastLeafKey.empty() && !InOrder(scan, w.lastLeafKey.data(), page.keys.data()))
        IndexProblem(where + "its first key is not above the last key of page " +
                     Num(w.lastLeafPage));
      w.lastLeafKey.assign(page.keys.end() - ptrdiff_t(k), page.keys.end());
      w.lastLeafPage = p;
      for (int pos = 1; pos <= page.count; ++pos) {
        // Taken before the key is appended, so it is the place where this key begins.
        const uint32_t offset = uint32_t(w.scan->keys.size());
        w.scan->keys.insert(w.scan->keys.end(), page.keys.begin() + ptrdiff_t(size_t(pos - 1) * k),
                            page.keys.begin() + ptrdiff_t(size_t(pos) * k));
        w.scan->entries.push_back({page.pointers[size_t(pos - 1)], p, offset});
      }
      return page.count;
    }
    // A leaf on the last permitted level has returned above, so this stops only a branch, whose
    // children would be one level too deep.
    if (depth >= kMaxTreeDepth) {
      IndexProblem(where + "the tree is deeper than " + Num(kMaxTreeDepth) + " levels");
      return -1;
    }
    int64_t total = 0;
    for (int pos = 1; pos <= page.count; ++pos) {
      const int64_t below =
          VisitPage(w, page.pointers[size_t(pos - 1)], depth + 1,
                    "page " + Num(p) + ", entry " + Num(pos), p, &page.keys[size_t(pos - 1) * k]);
      // Skipped when the child could not be walked, as there is then nothing to compare with, and
      // for formats whose branches carry no counts.
      if (below >= 0 && w.format.BranchCounts() && page.counts[size_t(pos - 1)] != below)
        IndexProblem(where + "entry " + Num(pos) + " counts " + Num(page.counts[size_t(pos - 1)]) +
                     " records, its child page " + Num(page.pointers[size_t(pos - 1)]) + " holds " +
                     Num(below));
      // For a child that could not be walked the count in its entry stands in. With entries that
      // count 40 and 25 and the second child unreadable, the total is still 65, so the pages above
      // don't report the same damage again.
      total += below >= 0 ? below : page.counts[size_t(pos - 1)];
    }
    return total;
  }

  void WalkFreePages(int slot) {
    std::string from = "the free-page list of the " + IndexLabel(slot);
    for (int32_t p = index_.FreeListHead(slot); p != 0;) {
      // The list is left at the first page that can't be claimed, since following its link could
      // go round in a circle or into the pages of another owner.
      if (!ClaimPage(slot, p, {pkFreeList, uint16_t(slot)}, from)) return;
      TPageCopy page;
      if (!CopyPage(slot, p, page)) return;
      if (page.count != 0)
        IndexProblem("page " + Num(p) + " on the free-page list of the " + IndexLabel(slot) +
                     " holds " + Num(page.count) + " entries");
      from = "page " + Num(p) + " on the free-page list of the " + IndexLabel(slot);
      p = page.next;
    }
  }

  void WalkParameterChain() {
    std::string from = "the parameter chain of the " + IndexLabel(kTextSlot);
    for (int32_t p = index_.ParameterPageNumber(kTextSlot); p != 0;) {
      if (!ClaimPage(kTextSlot, p, {pkParameters, kTextSlot}, from)) return;
      TPageCopy page;
      if (!CopyPage(kTextSlot, p, page)) return;
      // Reported, but the walk goes on: a page of the wrong type still has a next link, and the
      // pages behind it need to be claimed.
      if (page.type != ptParameter)
        IndexProblem("page " + Num(p) + " in the parameter chain has page type " + Num(page.type));
      from = "parameter page " + Num(p);
      p = page.next;
    }
  }

  // ---- Keys against records ----
  // Calls f(record, first, last) for each run of entries of one record.
  template <typename F>
  static void ForEachRecordRun(const TIndexScan& scan, F&& f) {
    // Requires: the entries are sorted by record, as WalkTree leaves them. The range is half open:
    // entries for records 4, 4, 7 give the calls (4, 0, 2) and (7, 2, 3).
    for (size_t i = 0; i < scan.entries.size();) {
      size_t j = i;
      while (j < scan.entries.size() && scan.entries[j].record == scan.entries[i].record) ++j;
      f(scan.entries[i].record, i, j);
      i = j;
    }
  }

  void MatchFieldKeys(int slot) {
    if (!FieldIndexSlot(slot)) return;
    const TIndexScan& scan = scans_[size_t(slot)];
    if (!scan.usable) return;
    const std::string label = IndexLabel(slot);
    std::vector<char> keyed(size_t(slots_) + 1, 0);
    std::vector<uint8_t> key(size_t(scan.keyLength));
    ForEachRecordRun(scan, [&](int32_t r, size_t first, size_t last) {
      if (r < 1 || r > slots_) {
        for (size_t i = first; i < last; ++i)
          IndexProblem("page " + Num(scan.entries[i].page) + " (" + label + "): a key for record " +
                       Num(r) + ", which is not a record slot");
        return;
      }
      // Set as soon as a key is present, right or wrong. A record with only a wrong key is
      // reported by its own line below and does not turn up again in the list of records without a
      // key.
      keyed[size_t(r)] = 1;
      if (!Readable(r)) return;
      if (!Live(r)) {
        for (size_t i = first; i < last; ++i)
          IndexProblem("page " + Num(scan.entries[i].page) + " (" + label +
                       "): a key for deleted record " + Num(r));
        return;
      }
      // The key is built again from the record image, which is taken as the truth; what the index
      // holds is measured against it.
      BuildKey(scan.layout, {Image(r), size_t(recordSize_)}, key.data());
      bool found = false;
      for (size_t i = first; i < last; ++i) {
        const bool same = std::memcmp(scan.Key(scan.entries[i]), key.data(), key.size()) == 0;
        // The first match uses up the expected key. A run of right, right and wrong gives one line
        // for a second key and one for a key that the record does not have.
        if (same && !found) {
          found = true;
          continue;
        }
        IndexProblem("page " + Num(scan.entries[i].page) + " (" + label +
                     "): " + (same ? "a second key for record " : "a key that record ") + Num(r) +
                     (same ? std::string() : " does not have"));
      }
      // An entry left behind by a changed value gives two lines: the old key that the record does
      // not have, and this one for the key that should be there.
      if (!found) MissingKeyProblem("record " + Num(r) + ": its key is missing from the " + label);
    });
    std::vector<int32_t> unkeyed;
    for (int32_t r = 1; r <= slots_; ++r)
      if (Live(r) && !keyed[size_t(r)]) unkeyed.push_back(r);
    if (!unkeyed.empty())
      MissingKeyProblem(Ranges(unkeyed, "record", "records") + ": no key in the " + label);
  }

  void MatchDeletedKeys() {
    const TIndexScan& scan = scans_[kDeletedSlot];
    if (!scan.usable) return;
    const std::string label = IndexLabel(kDeletedSlot);
    std::vector<char> keyed(size_t(slots_) + 1, 0);
    uint8_t key[kDeletedKeyLength];
    ForEachRecordRun(scan, [&](int32_t r, size_t first, size_t last) {
      if (r < 1 || r > slots_) {
        for (size_t i = first; i < last; ++i)
          IndexProblem("page " + Num(scan.entries[i].page) + " (" + label + "): a key for record " +
                       Num(r) + ", which is not a record slot");
        return;
      }
      keyed[size_t(r)] = 1;
      if (!Readable(r)) return;
      // This index covers live and deleted slots alike, so a key is expected for each readable
      // slot, with the deleted flag as part of it.
      BuildDeletedKey({Image(r), size_t(recordSize_)}, key);
      bool found = false;
      for (size_t i = first; i < last; ++i) {
        const bool same = std::memcmp(scan.Key(scan.entries[i]), key, sizeof key) == 0;
        if (same && !found) {
          found = true;
          continue;
        }
        // The key is taken apart for the message: the flag in byte 0, the auto-increment number
        // from byte 1 on. Seeing both beside the record's own values shows which of the two is out
        // of step.
        const uint8_t* held = scan.Key(scan.entries[i]);
        IndexProblem("page " + Num(scan.entries[i].page) + " (" + label + "): " +
                     (same ? "a second key for record " + Num(r)
                           : "key (deleted flag " + Num(held[0]) + ", auto-increment number " +
                                 Num(DecodeInt32Key(held + 1)) + ") for record " + Num(r) +
                                 ", which has deleted flag " + Num(Image(r)[0]) +
                                 " and auto-increment number " + Num(AutoInc(r))));
      }
      // A record whose only key is a wrong one was reported with that key.
    });
    std::vector<int32_t> unkeyed;
    // Readable and not Live, since deleted slots must be in this index too.
    for (int32_t r = 1; r <= slots_; ++r)
      if (Readable(r) && !keyed[size_t(r)]) unkeyed.push_back(r);
    if (!unkeyed.empty())
      MissingKeyProblem(Ranges(unkeyed, "record", "records") + ": no key in the " + label);
  }

  // ---- BLOB file ----
  void PrepareBlobs() {
    if (blob_ == nullptr) return;
    try {
      blob_->VerifyBlobHeader();
    } catch (const EVellumEngineError& e) {
      BlobProblem("header: " + ErrorText(e));
    }
    const uint16_t expectedSize = EffectiveBlobBlockSize(data_.Header().BlobBlockSize);
    // The size that the BLOB file itself gives is used from here on, also when it differs from the
    // one in the data file.
    blockSize_ = blob_->BlockSize();
    if (blockSize_ != expectedSize)
      BlobProblem("block size " + Num(blockSize_) + ", the data file's header says " +
                  Num(expectedSize));
    // Without room for data the lengths computed from this size would make no sense. Returning
    // here leaves the owner table empty, so the chain walks test the same condition before they
    // touch it.
    if (blockSize_ <= kBlockHeaderSize) {
      BlobProblem("block size " + Num(blockSize_) + " leaves no room for data");
      blockLimit_ = 0;
      return;
    }
    const int32_t count = blob_->BlockCount();
    const int64_t fileBlocks =
        std::max<int64_t>(blob_->GetSize() - kBlobHeaderSize, 0) / int64_t(blockSize_);
    fileBlocks_ = fileBlocks;
    // The highest block number that a link may name, limited by the header's count and by what the
    // file and cache can hold: with 100 counted, 90 in the file and 6 cached it is 96.
    blockLimit_ = int32_t(std::clamp<int64_t>(
        std::min<int64_t>(count, fileBlocks + blob_->CachedBlocks()), 0, kMaxBlobBlocks));
    if (blockLimit_ < count)
      BlobProblem("header: next block number " + Num(int64_t(count) + 1) + " counts " + Num(count) +
                  " blocks, the file holds " + Num(fileBlocks) + " and the cache " +
                  Num(blob_->CachedBlocks()));
    // Blocks past the header's count are in no chain, and the next new block is written over
    // the first of them.
    if (fileBlocks > count)
      BlobProblem("header: next block number " + Num(int64_t(count) + 1) + " counts " + Num(count) +
                  " blocks, the file holds " + Num(fileBlocks) +
                  " (the blocks past the count would be written over as new ones)");
    blockOwners_.assign(size_t(blockLimit_) + 1, 0);
  }

  struct TBlockCopy {
    int32_t previous = 0;
    int32_t next = 0;
    uint16_t used = 0;
    int32_t stamp = 0;
    int32_t total = 0;
  };

  bool CopyBlock(int32_t b, int32_t expectedAhead, TBlockCopy& copy, std::string* data,
                 int32_t take) {
    try {
      // Reading ahead needs more than one block still to come and a whole batch inside the file.
      // With batches of 16 and 100 blocks in the file, block 85 qualifies (85 + 15 = 100) and
      // block 86 does not.
      const bool ahead =
          expectedAhead > 1 && int64_t(b) + blob_->BlocksPerBatch() - 1 <= fileBlocks_;
      TBlockPin block(blob_->GetBlock(nullptr, b, expectedAhead, ahead));
      if (!block) {
        BlobProblem("block " + Num(b) + " cannot be read");
        return false;
      }
      // Copied because the pin ends with this function, while the caller goes on comparing these
      // values.
      copy.previous = block->previous;
      copy.next = block->next;
      copy.used = block->used;
      copy.stamp = block->stamp;
      copy.total = block->totalLength;
      if (data != nullptr && take > 0)
        data->append(reinterpret_cast<const char*>(block->data.data()),
                     size_t(std::min<int32_t>(take, block->DataSize())));
      return true;
    } catch (const EVellumEngineError& e) {
      BlobProblem("block " + Num(b) + " cannot be read: " + ErrorText(e));
      return false;
    }
  }

  // Walks the chain of one BLOB value; its bytes go to `value` when it is wanted. False when
  // the chain is broken (the value then is not known).
  bool WalkBlobChain(int32_t r, const TFieldDescriptor& f, std::string* value) {
    const uint8_t* at = Image(r) + f.Offset;
    if (at[0] == 0) return true;  // blank: the value bytes were checked with the record
    const int32_t first = LoadLE<int32_t>(at + 1);
    const int32_t stamp = LoadLE<int32_t>(at + 5);
    const std::string owned = "record " + Num(r) + " field " + Quoted(f.Name.Get());
    if (first == 0) {
      // Counted against the data file, because the reference inside the record is wrong and no
      // block is involved yet.
      DataProblem(owned + ": a BLOB value without a first block");
      return false;
    }
    // Entered before the walk, so that the number of this owner, its index plus 1, is ready to
    // mark the first block.
    blobOwners_.push_back({r, f.FieldNumber});
    const int32_t owner = int32_t(blobOwners_.size());
    const int32_t data = BlockDataSize(blockSize_);
    int64_t total = 0;
    int64_t have = 0;
    int32_t previous = 0;
    std::string from = "the reference of " + owned;
    bool sound = true;  // a block that is wrong but links on does not stop the walk
    for (int32_t b = first;;) {
      if (b < 1 || b > blockLimit_) {
        BlobProblem(from + " links to block " + Num(b) +
                    ", which is not a block of the file (1 to " + Num(blockLimit_) +
                    (b > blockLimit_ && b <= fileBlocks_
                         ? ": the header's next block number " +
                               Num(int64_t(blob_->BlockCount()) + 1) + " ends the blocks before it)"
                         : ")"));
        return false;
      }
      if (blockOwners_[size_t(b)] != 0) {
        const int32_t held = blockOwners_[size_t(b)];
        BlobProblem(from + " links to block " + Num(b) + ", which is already in " +
                    BlobOwnerLabel(held) + (held == owner ? " (a cycle)" : ""));
        return false;
      }
      blockOwners_[size_t(b)] = owner;
      // The total length is known only once the first block has been read, so a full block of data
      // is asked for at first and the surplus is cut off below.
      const int64_t left = b == first ? data : total - have;
      // The number of blocks the rest of the value should take, as a hint for reading ahead. It is
      // capped so that a damaged total length still fits the type.
      const int32_t ahead =
          b == first ? 1 : int32_t(std::min<int64_t>(BlocksForLength(left, blockSize_), 1 << 20));
      TBlockCopy block;
      if (!CopyBlock(b, ahead, block, value, int32_t(std::min<int64_t>(left, data)))) return false;
      const std::string blockWhere = "block " + Num(b) + " (" + owned + "): ";
      if (b == first) {
        total = block.total;
        // A value without bytes has no chain, so a first block must state a positive length. The
        // loop also needs it, because the length decides where the chain has to end.
        if (total <= 0) {
          BlobProblem(blockWhere + "the first block of a value of length " + Num(total));
          return false;
        }
        // The first block was taken whole: if 500 bytes came in and the value has 120, the 380
        // behind them are removed here.
        if (value) value->resize(std::min<size_t>(value->size(), size_t(total)));
      } else if (block.total != 0) {
        BlobProblem(blockWhere + "total length " + Num(block.total) +
                    " in a block after the first");
        sound = false;
      }
      if (block.previous != previous) {
        BlobProblem(blockWhere + "previous-block link " + Num(block.previous) + ", expected " +
                    Num(previous));
        sound = false;
      }
      if (block.stamp != stamp) {
        BlobProblem(blockWhere + "stamp " + Num(block.stamp) + ", the record's is " + Num(stamp));
        sound = false;
      }
      // Each block but the last must be full: with room for 500 bytes, a value of 1200 takes 500,
      // 500 and 200.
      const int64_t expectedUsed = std::min<int64_t>(data, total - have);
      if (block.used != expectedUsed) {
        BlobProblem(blockWhere + "holds " + Num(block.used) + " bytes, expected " +
                    Num(expectedUsed));
        sound = false;
      }
      // Advances by what the block should hold and not by what it says, so one wrong byte count is
      // reported once and does not shift the expectations for the blocks behind it.
      have += expectedUsed;
      if (have >= total) {
        if (block.next != 0) {
          BlobProblem(blockWhere + "the value ends here, but the block links to block " +
                      Num(block.next));
          return false;
        }
        // The chain has its full length, but a wrong link, stamp or count on the way still gives
        // false. The caller then treats the text as unknown and draws no conclusions about its
        // words.
        return sound;
      }
      if (block.next == 0) {
        BlobProblem(blockWhere + "the chain ends after " + Num(have) + " of " + Num(total) +
                    " bytes");
        return false;
      }
      previous = b;
      from = "block " + Num(b);
      b = block.next;
    }
  }

  void CheckBlobFreeChain() {
    if (blob_ == nullptr || blockSize_ <= kBlockHeaderSize) return;
    std::string from = "the header's first free block";
    for (int32_t b = blob_->Header().FirstFreeBlock(); b != 0;) {
      if (b < 1 || b > blockLimit_) {
        BlobProblem("free chain: " + from + " links to block " + Num(b) +
                    ", which is not a block of the file");
        return;
      }
      if (blockOwners_[size_t(b)] != 0) {
        BlobProblem("free chain: " + from + " links to block " + Num(b) + ", which is already in " +
                    BlobOwnerLabel(blockOwners_[size_t(b)]) +
                    (blockOwners_[size_t(b)] == kFreeChainOwner ? " (a cycle)" : ""));
        return;
      }
      // The value chains have made their claims by now, so a block in both is reported here with
      // the value named; meeting the free chain's own mark means a cycle.
      blockOwners_[size_t(b)] = kFreeChainOwner;
      TBlockCopy block;
      if (!CopyBlock(b, 1, block, nullptr, 0)) return;
      from = "free block " + Num(b);
      b = block.next;
    }
  }

  void CheckLostBlocks() {
    if (blob_ == nullptr) return;
    // Blocks behind a broken link were not claimed either, so one damaged chain can add its
    // remaining blocks to this list.
    std::vector<int32_t> lost;
    for (int32_t b = 1; b <= blockLimit_; ++b)
      if (blockOwners_[size_t(b)] == 0) lost.push_back(b);
    if (!lost.empty())
      BlobProblem(Ranges(lost, "block", "blocks") +
                  " in no value's chain and not on the free chain");
  }

  // ---- Word index ----
  void PrepareWords() {
    TIndexScan& scan = scans_[kTextSlot];
    if (!scan.usable) return;
    const TIndexDescriptor d = index_.ReadIndex(kTextSlot);
    std::vector<TTextField> textFields;
    for (int i = 0; i < d.FieldCount && i < kMaxKeyFields; ++i) {
      const uint16_t number = d.FieldNumbers[size_t(i)];
      // Skipped so that the number can be used to index the definitions in the next line.
      if (number < 1 || number > fields_.size()) continue;  // the header check reported it
      const TFieldDescriptor& f = fields_[number - 1];
      if ((f.Type != ftvString && !IsMemoField(f)) || !FieldFits(f)) continue;
      textFields.push_back({number, f.Type, f.SubType, f.Offset, StoredLengthOf(f.Type, f.Size)});
    }
    // The host gets a copy of the field list; the verifier keeps its own for picking memo fields
    // and building keys.
    host_ = std::make_unique<TVerifierWordHost>(index_, std::string(tableName_),
                                                uint16_t(data_.LanguageId()),
                                                uint16_t(data_.SortId()), textFields);
    words_ = std::make_unique<TWordIndex>(*host_);
    try {
      // Reads the parameter chain through the host's ReadPage. The settings decide how text is
      // split and which words are stop words, so without them no expected keys can be built.
      words_->LoadTextIndexSettings();
    } catch (const EVellumEngineError& e) {
      IndexProblem("the word index settings cannot be read: " + ErrorText(e));
      // A null words_ turns off the word comparison in CheckBlobsAndWords; the BLOB chains are
      // still walked there.
      words_.reset();
    }
    textFields_ = std::move(textFields);
  }

  // The word keys a record must have; fields whose words are not known go to `unknown`.
  void ExpectedWordKeys(int32_t r, const std::map<uint16_t, std::string>& memos,
                        const std::vector<uint16_t>& unknownMemos,
                        std::vector<std::array<uint8_t, kTextKeyLength>>& keys) {
    keys.clear();
    const uint8_t* image = Image(r);
    const bool bytewise = words_->TextIndexSettings().Locale().Bytewise();
    for (const TTextField& field : textFields_) {
      if (field.type == ftvString) {
        if (image[field.offset] == 0) continue;
        const char* text = reinterpret_cast<const char*>(image + field.offset + 1);
        // The length is bounded by the field, so a text without its zero is split up to the end of
        // the field and no further. The word list is filled anew for each field, which is why the
        // keys are built before the next one.
        words_->SplitWords(text, strnlen(text, field.storedLength), false, wordList_);
      } else {
        if (std::find(unknownMemos.begin(), unknownMemos.end(), field.number) != unknownMemos.end())
          continue;
        const auto it = memos.find(field.number);
        // CheckBlobsAndWords makes an entry only for a memo that is not blank, so a missing entry
        // stands for no words and not for an error.
        if (it == memos.end()) continue;  // blank
        words_->SplitWords(it->second.data(), it->second.size(), false, wordList_);
      }
      const TTextIndexSettings& settings = words_->TextIndexSettings();
      for (int i = 0; i < wordList_.Count(); ++i) {
        // Under a bytewise locale the list already holds the upper-cased form, so that is looked
        // up; otherwise the spelling goes to the lookup that follows the locale.
        const bool stop = bytewise ? settings.IsUpperStopWord(wordList_.UpperWord(i))
                                   : settings.IsStopWord(wordList_.Word(i));
        if (stop) continue;
        std::array<uint8_t, kTextKeyLength> key;
        words_->BuildWordKey(field.number, wordList_, i, AutoInc(r), key.data());
        keys.push_back(key);
      }
    }
    // Plain byte order, the order in which WalkTree left the keys of a record, so that the caller
    // can merge both lists in one pass.
    std::sort(keys.begin(), keys.end());
  }

  static std::string WordOfKey(const uint8_t* key) {
    // A word that fills its whole space has no zero behind it, so the length is bounded.
    const char* word = reinterpret_cast<const char*>(key + kTextWordOffset);
    return std::string(word, strnlen(word, kTextWordLength));
  }
  std::string WordLabel(const uint8_t* key) const {
    // The field number lies in bytes 1 and 2 with the high byte first: bytes 1 and 2 holding 1 and
    // 2 stand for field 258.
    return "word " + Quoted(WordOfKey(key)) + " of field " +
           FieldName(uint16_t(key[1] << 8 | key[2]));
  }

  // One pass over the records serves both checks, so the text of a memo is collected during the
  // walk of its chain and is dropped again with the next record.
  void CheckBlobsAndWords() {
    const TIndexScan& text = scans_[kTextSlot];
    const bool checkWords = text.usable && words_ != nullptr;
    const std::string label = IndexLabel(kTextSlot);
    std::map<uint16_t, std::string> memos;
    std::vector<uint16_t> unknownMemos;
    std::vector<std::array<uint8_t, kTextKeyLength>> expected;
    // Tells whether the bytes of a BLOB field are needed for words; other values are walked
    // without being copied.
    auto memoWanted = [&](uint16_t number) {
      for (const TTextField& f : textFields_)
        if (f.number == number) return true;
      return false;
    };
    auto extraKey = [&](const TScanEntry& e, const std::string& why) {
      IndexProblem("page " + Num(e.page) + " (" + label + "): key for " + WordLabel(text.Key(e)) +
                   " of record " + Num(e.record) + why);
    };
    if (checkWords)
      for (const TScanEntry& e : text.entries)
        if (e.record < 1 || e.record > slots_) extraKey(e, ", which is not a record slot");
    size_t run = 0;  // the first "Sys Text" entry of record r, entries being sorted by record
    for (int32_t r = 1; r <= slots_; ++r) {
      while (checkWords && run < text.entries.size() && text.entries[run].record < r) ++run;
      size_t runEnd = run;
      while (checkWords && runEnd < text.entries.size() && text.entries[runEnd].record == r)
        ++runEnd;
      if (!Readable(r)) {
        // Nothing can be said about the keys of an unreadable record, so its run is passed over
        // without a report.
        run = runEnd;
        continue;
      }
      if (!Live(r)) {
        for (; run < runEnd; ++run) extraKey(text.entries[run], ", a deleted record");
        continue;
      }
      memos.clear();
      unknownMemos.clear();
      // Walked even when the header counts no block: a reference past the header's last block
      // is what every read of the value trips on.
      if (blob_ != nullptr && blockSize_ > kBlockHeaderSize)
        for (const TFieldDescriptor& f : fields_) {
          if (f.Type != ftvBlob || !FieldFits(f)) continue;
          const bool wanted = checkWords && memoWanted(f.FieldNumber);
          std::string* value = nullptr;
          // The entry is created only when a value exists. An entry for a blank field would be
          // read as a memo with empty text.
          if (wanted && Image(r)[f.Offset] != 0) value = &memos[f.FieldNumber];
          // The walk stands first in the condition, so it runs for each BLOB field whether or not
          // its text is wanted; otherwise the blocks of other fields would stay unclaimed and
          // appear as lost.
          if (!WalkBlobChain(r, f, value) && wanted) unknownMemos.push_back(f.FieldNumber);
        }
      else if (checkWords)
        for (const TTextField& f : textFields_)
          if (f.type == ftvBlob) unknownMemos.push_back(f.number);
      if (!checkWords) continue;
      ExpectedWordKeys(r, memos, unknownMemos, expected);
      // Both sides are sorted by key bytes: walk them together.
      size_t e = 0;
      for (size_t i = run; i < runEnd; ++i) {
        const uint8_t* held = text.Key(text.entries[i]);
        const uint16_t field = uint16_t(held[1] << 8 | held[2]);
        // The expected list has no keys for such a field, so each one held would look like a
        // surplus.
        if (std::find(unknownMemos.begin(), unknownMemos.end(), field) != unknownMemos.end())
          continue;
        // Expected keys below the held one can't follow any more in a sorted run, so they are
        // missing. With A and C expected and B and C held, A is reported missing, B as extra, and
        // C matches.
        while (e < expected.size() && std::memcmp(expected[e].data(), held, kTextKeyLength) < 0)
          MissingKeyProblem("record " + Num(r) + ": the key of its " +
                            WordLabel(expected[e++].data()) + " is missing from the " + label);
        if (e < expected.size() && std::memcmp(expected[e].data(), held, kTextKeyLength) == 0)
          ++e;
        else
          extraKey(text.entries[i], ", which the record does not hold");
      }
      // What remains lies above the last held key. A record without entries has an empty run and
      // ends up here with its whole list.
      for (; e < expected.size(); ++e)
        MissingKeyProblem("record " + Num(r) + ": the key of its " + WordLabel(expected[e].data()) +
                          " is missing from the " + label);
      run = runEnd;
    }
  }

  // None of the three files is owned; they must stay open and in place for as long as the verifier
  // is used.
  TDataFile& data_;
  TIndexFile& index_;
  TBlobFile* blob_;
  TProblems problems_;
  int dataProblems_ = 0;
  int indexProblems_ = 0;
  int blobProblems_ = 0;
  bool indexHeaderRefused_ = false;
  std::string dataName_;
  std::string indexName_;
  std::string blobName_;
  std::string tableName_;
  std::vector<TFieldDescriptor> fields_;

  int32_t recordSize_ = 0;
  // Slots as the header counts them, against whole slots in the file in fileSlots_; slots_ is the
  // part that both the count and the file or cache can back up.
  int32_t headerSlots_ = 0;
  int32_t fileSlots_ = 0;
  int32_t slots_ = 0;  // record slots that can be read
  std::vector<uint8_t> images_;
  std::vector<char> readable_;
  int32_t liveCount_ = 0;

  int32_t pageLimit_ = 0;
  int secondaryCount_ = 0;
  std::vector<TPageOwner> pageOwners_;
  // Numbered by the pages of the temporary file, apart from pageOwners_. It is a map because the
  // page limit computed here does not cover that file.
  std::map<int32_t, TPageOwner> temporaryOwners_;
  std::array<TIndexScan, kIndexSlotCount> scans_;

  uint16_t blockSize_ = 0;
  int64_t fileBlocks_ = 0;
  int32_t blockLimit_ = 0;
  std::vector<int32_t> blockOwners_;  // 0 none, -1 free chain, else blobOwners_ index + 1
  std::vector<TBlobOwner> blobOwners_;

  // Declared before words_, which was built on a reference to this host, so that the word index is
  // destroyed first.
  std::unique_ptr<TVerifierWordHost> host_;
  std::unique_ptr<TWordIndex> words_;
  std::vector<TTextField> textFields_;
  // One list serves the whole run, as it keeps its storage from one text to the next.
  TWordList wordList_;
};

}  // namespace

std::vector<std::string> VerifyTable(TDataFile& data, TIndexFile& index, TBlobFile* blob,
                                     size_t maxProblems) {
  return TTableVerifier(data, index, blob, maxProblems).Run();
}

std::vector<std::string> VerifyTable(TDataTable& table, size_t maxProblems) {
  // A table without BLOB fields passes null, which makes the BLOB steps return early.
  return VerifyTable(table.DataFile(), table.IndexFile(),
                     table.HasBlobs() ? &table.BlobFile() : nullptr, maxProblems);
}

TVerifyReport VerifyTableReport(TDataTable& table, size_t maxProblems) {
  TTableVerifier verifier(table.DataFile(), table.IndexFile(),
                          table.HasBlobs() ? &table.BlobFile() : nullptr, maxProblems);
  TVerifyReport report;
  // Run comes first because IndexesOnly reads the counters that it fills; asked earlier they would
  // all be zero.
  report.Problems = verifier.Run();
  report.IndexesOnly = verifier.IndexesOnly();
  return report;
}

}  // namespace vellum
