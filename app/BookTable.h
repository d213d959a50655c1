// The guide's book table: the one definition that the module's sessions build their book
// tables from and that `vellum import-book` writes to a folder.
//
//   number  name     type                   size  meaning
//   1       id       auto-increment (autoinc)       the page's number in book order
//   2       pdfname  string                  100  the page's PDF file name
//   3       text     memo                           the page's text, lines ending CR LF
//
// The primary index is on id, unique and unnamed. BLOB blocks are 64 bytes, the user version
// is 1.0, language and sort id 0, no password. The text field is word-indexed, so that a search
// is answered from the word index wherever its keys give the answer the test on each page
// would; the table's word settings are the stop words, space and include characters below.
//
// Plain constants and stateless functions; any thread may use them.
// Invariants:
//   1. Field numbers are 1, 2, 3 in the order of kBookTableFields.
//   2. A field's DataType (the class library's type) and TypeName (the tool's name for it)
//      name the same engine type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dataset/FieldDefs.h"

namespace kelvane {

struct TBookTableField {
  int32_t Number;
  const char* Name;
  TFieldType DataType;
  const char* TypeName;
  uint16_t Size;  // 0 for the types that take none
};

inline constexpr TBookTableField kBookTableFields[] = {
    {1, "id", ftAutoInc, "autoinc", 0},
    {2, "pdfname", ftString, "string", 100},
    {3, "text", ftMemo, "memo", 0},
};
inline constexpr const char* kBookTablePrimaryKey = "id";
inline constexpr uint16_t kBookTableBlobBlockSize = 64;
inline constexpr uint16_t kBookTableUserMajorVersion = 1;
inline constexpr uint16_t kBookTableUserMinorVersion = 0;
// The fields of the word index, as the restructuring takes them.
inline constexpr const char* kBookTableTextIndexFields = "text";

// The 22 stop words, upper case: A AN AND BE FOR HOW IN IS IT OF ON OR THAT THE THIS TO WAS
// WHAT WHEN WHICH WHY WILL.
const std::vector<std::string>& BookStopWords();
// The space characters, 45 of them: the bytes 1 to 31 and  *+,-./:;<=>\`
std::string BookSpaceChars();
// The include characters, 190 of them: 0-9, A-Z, _, a-z and the bytes 128 to 254.
std::string BookIncludeChars();

}  // namespace kelvane
