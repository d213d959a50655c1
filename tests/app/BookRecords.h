// What the guide's tests read back from a session's book table: its records in book order.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/UserSessionUnit.h"

namespace kelvane::testing {

struct TRecord {
  int id;
  std::string pdfname;
  std::string text;
  bool operator==(const TRecord&) const = default;
};

inline void PrintTo(const TRecord& r, std::ostream* os) {
  *os << "{" << r.id << ", " << ::testing::PrintToString(r.pdfname) << ", "
      << ::testing::PrintToString(r.text) << "}";
}

// Every record of the session's book table, the filter set aside.
inline std::vector<TRecord> Records(TWebUserSession& session) {
  std::vector<TRecord> records;
  vellum::TVellumTable& table = *session.BookTable;
  table.SetFiltered(false);
  for (table.First(); !table.Eof(); table.Next()) {
    records.push_back({table.FieldByName("id").AsInteger(), table.FieldByName("pdfname").AsString(),
                       table.FieldByName("text").AsString()});
  }
  return records;
}

}  // namespace kelvane::testing
