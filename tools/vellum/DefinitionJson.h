// The tool's JSON table definition and its engine form.
//
//   {"fields": [{"name", "type", "size", "decimals", "required", "default", "min", "max",
//                "description", "case": "unchanged|lower|upper"}],
//    "indexes": [{"name", "fields": [..], "primary", "unique", "descending",
//                 "caseInsensitive", "compression": "none|duplicate|trailing|full"}],
//    "textIndex": {"fields": [..], "stopWords": [..], "spaceChars", "includeChars"},
//    "language", "sort", "blobBlockSize", "description", "userVersion": [major, minor],
//    "lastAutoInc", "encrypted"}
//
// Omitted keys take the engine's defaults; unknown keys, unknown type names and index fields
// that name no field are errors (kelvane::Exception, one line). Texts are UTF-8 and become
// the table's 8-bit code page. Field numbers: a new table numbers its fields 1, 2, ...; for a
// restructuring a field whose name the table has keeps that field's number and a new field
// takes the next number the table does not use.
//
// Ownership: plain values. Thread use: none of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/storage/restructure/TableRestructure.h"
#include "engine/storage/table/TableHeader.h"

namespace kelvane {

struct TToolDefinition {
  vellum::TTableDefinition Table;
  vellum::TWordIndexRequest Words;
  bool PrimaryWithoutFields = false;  // no index is primary
  int32_t LastAutoInc = -1;           // -1: not given
};

// The engine type and subtype of a type name ("string", "memo", ...); false when unknown.
bool EngineTypeOfName(std::string_view name, uint8_t& type, uint8_t& subType);
// The type name of a field's type and subtype ("" when the tool has no name for it).
std::string TypeNameOf(uint8_t type, uint8_t subType);
// Every type name a definition takes, in the order the help lists them.
std::vector<std::string_view> TypeNames();

// Reads a definition file's text. `existing` are the field definitions of the table being
// restructured (empty for a new table).
// `source` names the text in messages (a file name).
TToolDefinition ParseDefinitionText(std::string_view text, const std::string& source,
                                    const std::vector<vellum::TFieldDescriptor>& existing);
TToolDefinition ParseDefinition(const nlohmann::json& json,
                                const std::vector<vellum::TFieldDescriptor>& existing);

}  // namespace kelvane
