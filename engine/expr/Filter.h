// TFilter: one filter of a cursor, an expression filter or a callback filter, with the record
// set of the records that pass it. TCursorFilters: a cursor's filters and the sets they make,
// and the cursor operations on them (AddFilter, DropFilter, ActivateFilter, ...).
// TFilterHost: what the filters need from the cursor that holds them.
//
// An expression filter is answered from indexes wherever it can be. AnalyseOptimisation gives
// every node of its prepared tree a level:
//
//   2 full     the node's records come from index keys alone (a column compared with a
//              constant, IN and BETWEEN over an index whose first key field is the column,
//              TEXTSEARCH over a word-indexed column whose keys answer every search word
//              exactly, or whose search text needs no key, AND/OR of full nodes, NOT of one)
//   1 partial  an AND with an indexable side: that side narrows the candidates, the other
//              side is evaluated record by record on what is left; likewise a TEXTSEARCH
//              whose keys answer only some of its words (or whose column is a memo): they
//              narrow the candidates and the test decides on each record left
//   0 none     evaluated record by record (ScanFilterRecords)
//
// With estimates on, an indexable condition counts its matching keys through the branch
// record counts; a condition that matches more than 90 per cent of the active records is
// demoted to level none (the index would barely narrow it), unless it stands in an AND beside
// a full condition. Every AND chain is reordered so that its cheapest, best-indexed
// condition comes first.
//
// The visible set of the cursor:
//
//   visible = base (the live records) AND range (records inside the index range, when one is
//             active) AND the set of every active filter
//
// Recomputing it starts again from the beginning when a step finds that the table changed
// under it (another opener's change taken in while a page or a record was read).
//
// Ownership: the cursor owns its TCursorFilters; TCursorFilters owns its filters, their trees
// (when they own them) and every record set, which come from and go back to the record-set
// pool. The host outlives it.
// Thread use: the cursor's thread.
// Invariants:
//   1. At most 64 filters; expression filters come before every filter evaluated after
//      others (callback filters), each group in the order it was added.
//   2. While Filtering() the visible set, base set and range set cover RecordSlots() record
//      numbers, and VisibleCount() is the number of records in the visible set; otherwise
//      all three are empty (size 0) and VisibleCount() is the table's active record count.
//   3. A filter's tree is its prepared tree; its plan (levels, estimates) refers to nodes of
//      that tree only and is rebuilt whenever the tree changes.
//   4. A recomputation never starts inside another one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/expr/ExpToken.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/storage/cursor/ExpressionOwner.h"
#include "engine/storage/index/IndexFile.h"
#include "engine/storage/index/IndexKey.h"
#include "engine/storage/table/TableHeader.h"
#include "engine/storage/text/TextSearch.h"
#include "engine/support/RecordsBitmap.h"

namespace vellum {

constexpr size_t kMaxFilters = 64;
// A recomputation restarted this many times in a row gives up (VELLUM_INDEXCORRUPT) instead of
// looping.
constexpr int kMaxFilterRestarts = 64;

// The two cursor settings that switch the 90 per cent rule off. With either set every
// indexable condition is taken as full.
struct TFilterSettings {
  // Answer every indexable condition from its index, however many records it matches; the
  // estimates are still made and still order the AND chains.
  bool ForceIndexedFilters = false;
  // Make no estimates at all: no key counting while a filter is analysed, so there is neither
  // demotion nor the record-by-record cost rule; AND chains are ordered by level alone.
  bool SkipFilterEstimates = false;
};

// What the filters need from their cursor. The cursor implements it over its table.
class TFilterHost : public TExpressionOwner {
 public:
  virtual std::string_view FilterDatabaseName() const = 0;
  virtual std::string_view FilterTableName() const = 0;
  virtual uint16_t FilterLanguageId() const = 0;
  virtual uint16_t FilterSortId() const = 0;
  // The table's index file, read for key ranges, key counts and the deleted records.
  virtual TIndexFile& FilterIndexFile() = 0;
  // The cursor's field definitions, indexed by field number - 1.
  virtual std::span<const TFieldDescriptor> FilterFields() const = 0;
  // Record slots of the data file (live and deleted): the physical record count.
  virtual int32_t RecordSlots() = 0;
  // Bytes of one record image.
  virtual int32_t FilterRecordSize() const = 0;
  // Reads record r's image into image (RecordSize bytes) and says whether it is deleted.
  // False when the read took in changes by another opener: the caller starts again.
  virtual bool ReadFilterRecord(int32_t r, std::vector<uint8_t>& image, bool& deleted) = 0;
  // Asked before an index page is read from the file: true when changes by another opener
  // were taken in (the page then is not read).
  virtual bool FilterCheckForChanges() { return false; }
  // The field numbers that the word index ("Sys Text") lists.
  virtual std::vector<uint16_t> WordIndexFields() = 0;
  // How far the word index answers TEXTSEARCH(searchText IN field) exactly (TIndexAnswer).
  virtual TIndexAnswer FilterTextSearchAnswer(uint16_t field, std::string_view searchText) = 0;
  // Narrows set, through the word index, to the records whose field holds every search word
  // that the index answers exactly; restart reports that the index changed under the lookup.
  virtual void FilterTextSearchNarrow(uint16_t field, std::string_view searchText,
                                      TRecordsBitmap& set, bool& restart) = 0;
  // The index range of the cursor: active, in the order of the current index (layout), from
  // low to high key (both inclusive, full key length).
  virtual bool RangeActive() const { return false; }
  virtual const TKeyLayout& RangeLayout() const = 0;
  virtual const uint8_t* RangeLowKey() const = 0;
  virtual const uint8_t* RangeHighKey() const = 0;
};

// The record event of a data set: whether the record (image, record number) passes.
using TFilterCallback =
    std::function<bool(void* dataSet, TFilterHost& cursor, const uint8_t* record, int32_t r)>;

// What analysis found out about one node of a filter's tree.
struct TNodePlan {
  uint8_t level = 0;      // 0 none, 1 partial, 2 full
  bool demoted = false;   // indexable, but the estimate was too large
  int32_t matches = -1;   // estimated matching records, -1 unknown
  int32_t cost = -1;      // estimated cost in key bytes, -1 unknown
  uint16_t andDepth = 0;  // position in its AND chain (0 outside a chain)
  int16_t slot = -1;      // the index that answers a leaf condition
};

class TCursorFilters;
class TFilter;
void AnalyseOptimisation(TCursorFilters& filters, TFilter& filter);
void BuildFilterSet(TCursorFilters& filters, TFilter& filter, TRecordsBitmap& set,
                    const TExpToken& node, uint8_t parentOperator, bool& abort);
bool FilterPassesRecord(TCursorFilters& filters, TFilter& filter, const TExpToken* node,
                        const uint8_t* image, int32_t r);
void CollectFilterLeaf(TCursorFilters& filters, TFilter& filter, TRecordsBitmap& set,
                       const TExpToken& node, const TNodePlan& plan, bool& abort);

class TFilter {
 public:
  TFilter(TCursorFilters& owner);
  ~TFilter();
  TFilter(const TFilter&) = delete;
  TFilter& operator=(const TFilter&) = delete;

  const TExpToken* Tree() const { return tree_; }
  bool Active() const { return active_; }
  bool IsCallback() const { return isCallback_; }
  bool AfterOthers() const { return afterOthers_; }
  uint8_t OptimisationLevel() const { return level_; }
  const TRecordsBitmap& RecordSet() const { return *set_; }
  // The plan of a node of the tree (a plan of level none for a node it does not know).
  TNodePlan PlanOf(const TExpToken* node) const;

 private:
  friend class TCursorFilters;
  friend class TFilterOptimiser;
  friend void AnalyseOptimisation(TCursorFilters&, TFilter&);
  friend void BuildFilterSet(TCursorFilters&, TFilter&, TRecordsBitmap&, const TExpToken&, uint8_t,
                             bool&);
  friend bool FilterPassesRecord(TCursorFilters&, TFilter&, const TExpToken*, const uint8_t*,
                                 int32_t);
  friend void CollectFilterLeaf(TCursorFilters&, TFilter&, TRecordsBitmap&, const TExpToken&,
                                const TNodePlan&, bool&);

  TCursorFilters& owner_;
  bool ownsTree_ = false;
  TExpToken* tree_ = nullptr;
  void* dataSet_ = nullptr;
  TFilterCallback callback_;
  std::unique_ptr<TRecordsBitmap> set_;
  bool active_ = false;
  bool isCallback_ = false;
  uint8_t level_ = 0;
  bool afterOthers_ = false;
  bool estimate_ = false;
  bool useComplement_ = false;
  std::unordered_map<const TExpToken*, TNodePlan> plans_;
};

// How a filter is given to AddFilter.
struct TFilterSource {
  std::string_view text;      // an expression text, or
  TExpToken* tree = nullptr;  // a prepared tree, or
  TFilterCallback callback;   // a record callback
  void* dataSet = nullptr;
  bool noPartialCompare = false;
  bool ignoreCase = false;
  bool useComplement = false;
  bool estimate = false;
  bool afterOthers = false;
  bool ownsTree = false;  // for a prepared tree: the filter frees it
};

class TCursorFilters {
 public:
  explicit TCursorFilters(TFilterHost& host);
  ~TCursorFilters();
  TCursorFilters(const TCursorFilters&) = delete;
  TCursorFilters& operator=(const TCursorFilters&) = delete;

  TFilterSettings Settings;

  // A new, inactive filter. VELLUM_INTERNALLIMIT past 64 filters, VELLUM_INVALIDFILTER for a filter
  // text that does not parse or check, is not boolean, or for a source with neither text, tree nor
  // callback.
  TFilter* AddFilter(TFilterSource source);
  // Frees the filter, or every filter when none is given, and recomputes the visible set;
  // VELLUM_NOSUCHFILTER for a filter not in the list.
  void DropFilter(TFilter* filter);
  // Switch one filter (or all, with none) on or off and recompute; VELLUM_NOSUCHFILTER for an
  // unknown one.
  void ActivateFilter(TFilter* filter);
  void DeactivateFilter(TFilter* filter);
  // Gives an active filter a new prepared tree, analyses it and recomputes; VELLUM_NOSUCHFILTER for
  // an unknown or inactive filter. The tree is taken in every case (freed when refused).
  void ChangeFilterExpression(TExpToken* tree, TFilter* filter);
  // Keep the sets current after the cursor posted record r (image) or deleted it.
  void RecordAddedToFilters(int32_t r, const uint8_t* image);
  void RecordRemovedFromFilters(int32_t r);
  // For a cloned cursor: copies of the other cursor's filters (their trees copied, their
  // callbacks and settings kept, active as they were), then the visible set computed.
  void CopyFiltersFrom(const TCursorFilters& other);
  // Recomputes every set and the visible set (after a change of range, index or table).
  void RecomputeVisibleSet();
  // The live records of the table (its record slots less the deleted ones) into set.
  void LiveRecords(TRecordsBitmap& set);

  // True when a filter or the index range is active: navigation then walks VisibleSet().
  bool Filtering() const { return filtering_; }
  const TRecordsBitmap& VisibleSet() const { return visible_; }
  int32_t VisibleCount() const { return visibleCount_; }
  const TRecordsBitmap& RangeSet() const { return range_; }
  const TRecordsBitmap& BaseSet() const { return base_; }
  size_t FilterCount() const { return filters_.size(); }
  TFilter* FilterAt(size_t i) const { return filters_[i].get(); }
  // Times a recomputation started again because the table changed under it.
  int32_t Restarts() const { return restarts_; }

  TFilterHost& Host() const { return host_; }

 private:
  friend class TFilter;

  [[noreturn]] void Raise(uint16_t code, std::string_view message = {}) const;
  size_t IndexOf(const TFilter* filter) const;  // raises VELLUM_NOSUCHFILTER when not in the list
  TExpToken* PrepareFilterText(const TFilterSource& source);
  void AnalyseFilter(TFilter& filter);
  bool AnyActive() const;
  // One attempt at the recomputation: false when it must start again.
  bool ComputeSets();
  void ComputeRangeSet(bool& abort);
  void ComputeBaseSet(bool& abort);
  void CollectLiveRecords(TRecordsBitmap& set, bool& abort);
  void Combine();
  void ClearSets();
  // Whether record r passes every set (base, range and the active filters).
  bool PassesAll(int32_t r) const;
  void GrowSets(int32_t slots);

  TFilterHost& host_;
  TExpressionParser parser_;
  std::vector<std::unique_ptr<TFilter>> filters_;
  bool filtering_ = false;
  bool rangeUsed_ = false;
  TRecordsBitmap visible_;
  TRecordsBitmap range_;
  TRecordsBitmap base_;
  int32_t visibleCount_ = 0;
  bool recomputing_ = false;
  int32_t restarts_ = 0;
};

// ---- Filter optimisation and set building (FilterOptimiser.cpp, FilterBuilder.cpp) ----

// Gives every node of the filter's tree its plan and reorders the AND chains; the filter's
// level is the root's.
void AnalyseOptimisation(TCursorFilters& filters, TFilter& filter);

// Replaces set (holding the candidate records) with the records that pass node, computed from
// indexes where the plan says so. abort is set when the table changed under the computation.
void BuildFilterSet(TCursorFilters& filters, TFilter& filter, TRecordsBitmap& set,
                    const TExpToken& node, uint8_t parentOperator, bool& abort);

// Evaluates node (or the filter's callback, with node null) record by record: under an AND
// only the records of the set, otherwise every live record. abort as above.
void ScanFilterRecords(TCursorFilters& filters, TFilter& filter, TRecordsBitmap& set,
                       const TExpToken* node, uint8_t parentOperator, bool& abort);

// Evaluates the filter on one record image: whether it passes.
bool FilterPassesRecord(TCursorFilters& filters, TFilter& filter, const TExpToken* node,
                        const uint8_t* image, int32_t r);

}  // namespace vellum
