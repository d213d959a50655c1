// What the record commands (dump, count, delete, update) share about naming records: a field
// found by its UTF-8 name, and the --filter of a command active on its cursor.
//
// Ownership: TToolFilter owns the filter host over a cursor that outlives it. Thread use: the
// cursor's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/expr/CursorFilterHost.h"
#include "engine/storage/cursor/DataCursor.h"
#include "tools/vellum/TextCodec.h"
#include "tools/vellum/ToolCommands.h"

namespace kelvane {

// The field number of a UTF-8 field name (any case), 0 when the table has no such field.
uint16_t FieldNumberOf(vellum::TDataCursor& cursor, const TTextCodec& codec,
                       const std::string& name);
// The field number of `name`; raises "Table "T" has no field "x" (its fields: a, b, c)".
uint16_t FieldNamed(vellum::TDataCursor& cursor, const TTextCodec& codec, const std::string& table,
                    const std::string& name);

// The --filter of a command (with --case-insensitive and --no-partial), active on the cursor
// while it lives: the cursor's filter host hands the visible set to the cursor's navigation
// and record count.
class TToolFilter {
 public:
  TToolFilter(vellum::TDataCursor& cursor, const TToolArgs& args, const TTextCodec& codec);
  // Switches the filter off: the cursor sees every record again.
  void Drop() { host_.DropFilter(nullptr); }

 private:
  vellum::TCursorFilterHost host_;
};

// The command's filter, or nullptr when it has no --filter.
std::unique_ptr<TToolFilter> FilterOf(vellum::TDataCursor& cursor, const TToolArgs& args,
                                      const TTextCodec& codec);

}  // namespace kelvane
