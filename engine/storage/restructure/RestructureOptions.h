// The requests and answers of table creation and restructuring, apart from the work itself
// (TableRestructure.h): what to do about word index settings, how to hear of progress and of
// data loss, and what kind of change a restructuring made. The cursor takes these from its
// callers and hands them on, so it includes this header and not the restructurer.
//
// Ownership: plain values; the callbacks are owned by whoever fills them in.
// Thread use: the restructuring's thread (the directory's session thread) runs the callbacks.
// Invariants:
//   1. Nothing here refers to a table, a cursor or a directory: a request can be made before
//      the table is opened and an answer outlives it.
//   2. A default TWordIndexRequest changes no word index setting (creation takes the defaults,
//      restructuring keeps the current ones); a default TRestructureResult is an in-place
//      change that completed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/storage/text/CharSet.h"

namespace vellum {

enum TDataLossKind : int32_t {
  dlPostError = 0,     // any other error while a copied record is posted
  dlKeyViolation = 1,  // a unique index would get a duplicate (name: the index)
  dlValidity = 2,      // required, minimum or maximum (name: the field)
  dlFieldDropped = 3,  // a field of the old table that the new definitions drop
  dlConversion = 4,    // a value that cannot be converted to the new field's type
};

struct TRestructureCallbacks {
  std::function<void(int32_t percent)> Progress;
  // askAgain and keepGoing come in true; clearing keepGoing stops the restructuring, clearing
  // askAgain stops further questions (the restructuring then goes on).
  std::function<void(TDataLossKind kind, const std::string& name, bool& askAgain, bool& keepGoing)>
      DataLoss;
};

// Word index settings handed to creation and restructuring. No stop-word list keeps the
// defaults (creation) or the current words (restructuring); an empty list means none. An empty
// set keeps the default (creation) or the current set (restructuring).
struct TWordIndexRequest {
  std::optional<std::vector<std::string>> StopWords;
  TCharSet SpaceChars;
  TCharSet IncludeChars;
};

enum class TRestructureKind { InPlace, IndexRebuild, Copy };

struct TRestructureResult {
  TRestructureKind Kind = TRestructureKind::InPlace;
  bool Completed = true;  // false when the data-loss callback stopped it
};

}  // namespace vellum
