/*
 * Connects a set of filters to one data cursor: it answers the filters' questions from the
 * cursor's table and gives the resulting visible set back as the cursor's record set. Changes to
 * the filters run through filters_ first and then Publish, which installs the set or takes it
 * away. From then on the cursor calls back, to Rebuild for a whole new set or to UpdateAfterWrite
 * for a single record. published_ records whether the cursor holds a set from here, and
 * publishing_ tells Rebuild that the set is already up to date.
 */
#include "engine/expr/CursorFilterHost.h"

#include <algorithm>

#include <cstring>

#include "engine/storage/table/DataFile.h"
#include "engine/storage/table/Record.h"
#include "engine/storage/text/WordIndex.h"

namespace vellum {

namespace {

// A NULL text reaches the word rules as an empty view without data; give them one with data.
std::string_view WithData(std::string_view text) {
  return text.data() == nullptr ? std::string_view("", 0) : text;
}

}  // namespace

// filters_ receives this object while it is still being constructed. cursor_ is declared before
// filters_ and is therefore bound first.
TCursorFilterHost::TCursorFilterHost(TDataCursor& cursor) : cursor_(cursor), filters_(*this) {}

TCursorFilterHost::~TCursorFilterHost() = default;

void TCursorFilterHost::DropFilter(TFilter* filter) {
  filters_.DropFilter(filter);
  Publish();
}

void TCursorFilterHost::ActivateFilter(TFilter* filter) {
  filters_.ActivateFilter(filter);
  Publish();
}

void TCursorFilterHost::DeactivateFilter(TFilter* filter) {
  filters_.DeactivateFilter(filter);
  Publish();
}

void TCursorFilterHost::ChangeFilterExpression(TExpToken* tree, TFilter* filter) {
  filters_.ChangeFilterExpression(tree, filter);
  Publish();
}

void TCursorFilterHost::Detach() {
  // The cursor is touched only if it is open and holds a set from here, so a second call does
  // nothing.
  if (published_ && cursor_.IsOpen()) cursor_.SetRecordSet(nullptr);
  published_ = false;
}

void TCursorFilterHost::CloneFiltersFrom(TCursorFilterHost& other) {
  filters_.Settings = other.filters_.Settings;
  filters_.CopyFiltersFrom(other.filters_);
  Publish();
}

void TCursorFilterHost::RecordAddedToFilters(int32_t r, const uint8_t* image) {
  filters_.RecordAddedToFilters(r, image);
  // With nothing filtering, the cursor holds no record set and there is nothing to hand over
  // again.
  if (filters_.Filtering()) Publish();
}

void TCursorFilterHost::RecordRemovedFromFilters(int32_t r) {
  filters_.RecordRemovedFromFilters(r);
  if (filters_.Filtering()) Publish();
}

void TCursorFilterHost::Publish() {
  if (!filters_.Filtering()) {
    // Only a set installed from here is removed; without one the cursor is left alone.
    if (published_) cursor_.SetRecordSet(nullptr);
    published_ = false;
    return;
  }
  // The set is taken as it is; the cursor's SyncView that follows must not compute it again.
  publishing_ = true;
  // The destructor clears the flag even if SetRecordSet throws. A flag left true would make later
  // rebuilds reuse an outdated visible set.
  struct TReset {
    bool& flag;
    ~TReset() { flag = false; }
  } reset{publishing_};
  cursor_.SetRecordSet(
      &filters_.VisibleSet(), [this](TRecordsBitmap& set) { Rebuild(set); },
      [this](int32_t r, const uint8_t* image, TRecordsBitmap& set) {
        UpdateAfterWrite(r, image, set);
      });
  published_ = true;
}

void TCursorFilterHost::UpdateAfterWrite(int32_t r, const uint8_t* image, TRecordsBitmap& set) {
  // The filters must take the change first, because the visible set read below has to include it
  // already.
  if (image != nullptr) {
    filters_.RecordAddedToFilters(r, image);
  } else {
    filters_.RecordRemovedFromFilters(r);
  }
  // The cursor's copy follows the visible set: it grows with it, and takes record r's bit.
  // (Bits past a set's size may be left from earlier use and are never read as members.)
  const bool filtering = filters_.Filtering();
  const TRecordsBitmap& visible = filters_.VisibleSet();
  const int32_t oldSize = set.Size();
  // Tells whether record s belongs in the cursor's set. While filtering, the visible set decides.
  // Otherwise record r counts as shown unless it was deleted, and other records keep their bit if
  // they lay within the old size.
  const auto shown = [&](int32_t s) {
    if (filtering) return s <= visible.Size() && visible.IsIncluded(s);
    if (s == r) return image != nullptr;
    return s <= oldSize && set.IsIncluded(s);
  };
  const int32_t size = std::max({oldSize, r, filtering ? visible.Size() : 0});
  if (size > oldSize) {
    set.SetSize(size);
    // Each newly covered bit is written explicitly, since it may hold a leftover value. With an
    // old size of 8 and r = 10, and a visible set no larger than 10, bits 9 and 10 are set here.
    for (int32_t s = oldSize + 1; s <= size; ++s) {
      if (shown(s)) {
        set.Include(s);
      } else {
        set.Exclude(s);
      }
    }
  }
  // Needed when r lies within the old size, where the loop above never reaches it.
  if (shown(r)) {
    set.Include(r);
  } else {
    set.Exclude(r);
  }
}

void TCursorFilterHost::Rebuild(TRecordsBitmap& set) {
  // During Publish the filters have just brought the visible set up to date. A rebuild at any
  // other time comes from the cursor, whose range or table may have changed, so the set is
  // computed again.
  if (!publishing_) filters_.RecomputeVisibleSet();
  if (filters_.Filtering()) {
    set.AssignFrom(filters_.VisibleSet());
  } else {
    // Nothing filters any more (the range went away): every live record is in view.
    filters_.LiveRecords(set);
  }
}

std::string_view TCursorFilterHost::FilterDatabaseName() const {
  return cursor_.Table().Directory().Name();
}

bool TCursorFilterHost::ReadFilterRecord(int32_t r, std::vector<uint8_t>& image, bool& deleted) {
  TDataFile& data = cursor_.Table().DataFile();
  TRecord* record = data.GetRecord(&cursor_, r, TReadDirection::Forward, false, false);
  if (record == nullptr) return false;  // changes by another opener were taken in
  const size_t size = static_cast<size_t>(cursor_.RecordSize());
  image.resize(size);
  // The image is copied out before the record is released, so the caller's bytes do not depend on
  // the data file's record. A null record returns false and leaves image and deleted unchanged.
  std::memcpy(image.data(), record->Image(), size);
  deleted = record->Deleted();
  data.ReleaseRecord(record);
  return true;
}

std::vector<uint16_t> TCursorFilterHost::WordIndexFields() {
  const TIndexDescriptor d = cursor_.Table().IndexFile().ReadIndex(kTextSlot);
  std::vector<uint16_t> fields;
  // The extra bound keeps the loop inside kMaxKeyFields entries whatever count the stored
  // descriptor holds.
  for (int i = 0; i < d.FieldCount && i < kMaxKeyFields; ++i) fields.push_back(d.FieldNumbers[i]);
  return fields;
}

TIndexAnswer TCursorFilterHost::FilterTextSearchAnswer(uint16_t field,
                                                       std::string_view searchText) {
  return cursor_.WordIndex().TextSearchAnswer(field, WithData(searchText));
}

void TCursorFilterHost::FilterTextSearchNarrow(uint16_t field, std::string_view searchText,
                                               TRecordsBitmap& set, bool& restart) {
  cursor_.WordIndex().TextSearchNarrow(field, WithData(searchText), set, restart);
}

bool TCursorFilterHost::TextSearchMatch(std::string_view searchText, std::string_view fieldText) {
  // Both texts pass through WithData, as a NULL field value can arrive here just as a NULL search
  // text can.
  return cursor_.TextSearchMatch(WithData(searchText), WithData(fieldText));
}

uint32_t TCursorFilterHost::TextOccurrences(std::string_view searchText,
                                            std::string_view fieldText) {
  return cursor_.TextOccurrences(WithData(searchText), WithData(fieldText));
}

}  // namespace vellum
