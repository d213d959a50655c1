#include "engine/storage/text/IndexWordHost.h"

#include <algorithm>
#include <cstring>

#include "engine/support/ErrorCodes.h"

namespace vellum {

namespace {
// How often the first parameter page is fetched again while other openers keep changing the
// table before the fetch gives up (as the tree operations do).
constexpr int kMaxRefetches = 64;
}  // namespace

int32_t TIndexFileWordHost::FirstParameterPage() {
  for (int attempt = 0; attempt < kMaxRefetches; ++attempt) {
    // A fetch that took in changes returns no page; the header read anew may name another.
    TPinnedPage page(indexFile_.ParameterPage(keyCursor_));
    if (page) return page->PageNumber;
    if (indexFile_.ParameterPageNumber(kWordIndexSlot) == 0) return 0;
  }
  indexFile_.RaiseCode(VELLUM_INDEXCORRUPT);
}

void TIndexFileWordHost::SetFirstParameterPage(int32_t page) {
  indexFile_.SetParameterPage(kWordIndexSlot, page);
}

int32_t TIndexFileWordHost::AllocatePage() {
  TPinnedPage page(indexFile_.AllocatePage(kWordIndexSlot));
  page->SetType(ptParameter);
  std::memset(page->RawBytes(), 0, kParameterDataSize);
  page->Modified = true;
  return page->PageNumber;
}

void TIndexFileWordHost::ReadPage(int32_t page, uint8_t& type, int32_t& next,
                                  TParameterData& data) {
  TPinnedPage p(indexFile_.FetchPage(kWordIndexSlot, page, false));
  type = p->Type;
  next = p->Next;
  if (type == ptParameter)
    std::memcpy(data.data(), p->RawBytes(), kParameterDataSize);
  else
    data.fill(0);
}

void TIndexFileWordHost::WritePage(int32_t page, uint8_t type, int32_t next,
                                   const TParameterData& data) {
  TPinnedPage p(indexFile_.FetchPage(kWordIndexSlot, page, false));
  p->SetType(type);
  p->Next = next;
  std::memcpy(p->RawBytes(), data.data(), kParameterDataSize);
  p->Modified = true;
}

void TIndexFileWordHost::InsertKey(const uint8_t* key, int32_t recordNumber) {
  indexFile_.InsertKey(keyCursor_, key, recordNumber);
}

void TIndexFileWordHost::InsertKeys(std::vector<TWordBatchEntry>& entries) {
  const TKeyLayout& layout = keyCursor_.Layout;
  // Keys are distinct (a record's word has one key, the auto-increment number ends it), so the
  // order is the same on every run.
  std::sort(entries.begin(), entries.end(),
            [&layout](const TWordBatchEntry& a, const TWordBatchEntry& b) {
              return CompareKeys(layout, a.key, b.key, kWordKeyLength) < 0;
            });
  indexFile_.InsertSortedKeys(keyCursor_, entries.data()->key, sizeof(TWordBatchEntry),
                              entries.size());
}

bool TIndexFileWordHost::DeleteKey(const uint8_t* key) {
  if (!indexFile_.FindKey(keyCursor_, key)) return false;
  indexFile_.DeleteKey(keyCursor_, key);
  return true;
}

bool TIndexFileWordHost::ScanKeyRange(const uint8_t* low, const uint8_t* high,
                                      TRecordsBitmap& set) {
  const TKeyLayout& layout = keyCursor_.Layout;
  const int n = layout.keyLength;
  if (CompareKeys(layout, low, high, n) > 0) return true;
  class TIncluder : public TKeyVisitor {
   public:
    explicit TIncluder(TRecordsBitmap& set) : set_(set) {}
    void Visit(const uint8_t* /*key*/, int32_t record) override {
      // A pointer outside the set cannot be one of its records (and must not be written).
      if (record >= 1 && record <= set_.Size()) set_.Include(record);
    }

   private:
    TRecordsBitmap& set_;
  } includer(set);
  return indexFile_.ScanKeys(keyCursor_, low, high, n, includer);
}

}  // namespace vellum
