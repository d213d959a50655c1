// A table's definition in the JSON that `create` and `restructure` take (DefinitionJson.h):
// fields, indexes, word index, language, sort, BLOB block size, description, user version
// and encryption. Values that equal what an omitted key gives are left out, so that a plain
// table reads plainly.
//
// Ownership: none. Thread use: the cursor's thread.
// Invariants:
//   1. A table created from SchemaOf(t) has the schema SchemaOf(t) again.
#pragma once

#include <nlohmann/json.hpp>

#include "engine/storage/cursor/DataCursor.h"
#include "tools/vellum/TextCodec.h"

namespace kelvane {

// Requires: the cursor is open.
nlohmann::ordered_json SchemaOf(vellum::TDataCursor& cursor, const TTextCodec& codec);

}  // namespace kelvane
