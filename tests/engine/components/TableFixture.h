// The component tests' user session module: an automatic session, the in-memory database
// bound to it, and book table components made like the guide's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/components/VellumTable.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"

namespace vellum {
namespace componenttest {

using namespace kelvane;

// Passes only if the statement throws EDatabaseError with exactly this text. ADD_FAILURE records
// the failure without throwing, so the catch does not see it, and an exception of an unrelated
// type leaves the macro and fails the test. The do/while(false) makes the whole a single statement
// that takes a semicolon.
#define EXPECT_DB_ERROR(statement, text)            \
  do {                                              \
    try {                                           \
      statement;                                    \
      ADD_FAILURE() << "no error from " #statement; \
    } catch (const EDatabaseError& e) {             \
      EXPECT_STREQ(e.what(), text);                 \
    }                                               \
  } while (false)

// Compares the engine's error code and prints the message only when the code differs, so the
// wording of the message does not matter here.
#define EXPECT_ENGINE_ERROR(statement, code)               \
  do {                                                     \
    try {                                                  \
      statement;                                           \
      ADD_FAILURE() << "no engine error from " #statement; \
    } catch (const EVellumEngineError& e) {                \
      EXPECT_EQ(e.ErrorCode, code) << e.what();            \
    }                                                      \
  } while (false)

// The words are in upper case and go unchanged into each restructure made by the fixture.
inline const std::vector<std::string> kStopWords = {
    "A",  "AN",   "AND", "BE",   "FOR", "HOW", "IN",   "IS",   "IT",    "OF",  "ON",
    "OR", "THAT", "THE", "THIS", "TO",  "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};

inline std::string SpaceChars() {
  std::string s;
  for (int c = 1; c <= 31; ++c) s.push_back(static_cast<char>(c));
  s += " *+,-./:;<=>\\`";
  return s;
}

// The characters are added in ascending byte order. The last loop counts in an int because a
// signed char cannot hold 128 to 254; the cast then yields the high bytes. Byte 255 is left out.
inline std::string IncludeChars() {
  std::string s;
  for (char c = '0'; c <= '9'; ++c) s.push_back(c);
  for (char c = 'A'; c <= 'Z'; ++c) s.push_back(c);
  s.push_back('_');
  for (char c = 'a'; c <= 'z'; ++c) s.push_back(c);
  for (int c = 128; c <= 254; ++c) s.push_back(static_cast<char>(c));
  return s;
}

// A data module as the user session designs it: an automatic session and the in-memory
// database bound to it.
class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartComponents();
    module_ = TComponent::CreateUnowned<TDataModule>();
    // The properties up to EndLoading are set in the loading state, as when a stored design is
    // read, so the session can be marked active before the database has been bound to it.
    module_->BeginLoading();
    session_ = &TComponent::Create<TVellumSession>(*module_);
    session_->SetName("VellumSession1");
    session_->SetAutoSessionName(true);
    session_->SetActive(true);
    auto& database = TComponent::Create<TVellumDatabase>(*module_);
    database.SetName("VellumDatabase1");
    database.SetDatabaseName("Memory");
    // This is a design name only. With AutoSessionName on, the session takes a name of its own, so
    // the tables below ask session_ for its name instead of repeating this text.
    database.SetSessionName("VellumSession1_1");
    module_->EndLoading();
  }
  void TearDown() override {
    // The tables go first because they work through the session and database of the module. The
    // module follows, and the component layer stops once nothing uses it.
    tables_.clear();
    module_.reset();
    StopComponents();
  }

  // A table component set up like the book table (names, definitions), closed.
  TVellumTable& BookTable(const std::string& name) {
    // The vector holds pointers, so the returned reference stays valid when later tables make it
    // grow. It ends with the clear in TearDown.
    tables_.push_back(TComponent::CreateUnowned<TVellumTable>());
    TVellumTable& table = *tables_.back();
    table.SetDatabaseName("Memory");
    table.SetTableName(name);
    table.SetSessionName(session_->SessionName());
    // A test that opens one table through two components has to turn this off before opening.
    table.SetExclusive(true);
    table.FieldDefs().Clear();
    table.FieldDefs().Add("id", ftAutoInc, 0, false);
    table.FieldDefs().Add("pdfname", ftString, 100, false);
    table.FieldDefs().Add("text", ftMemo, 0, false);
    table.IndexDefs().Clear();
    table.IndexDefs().Add("", "id", ixPrimary | ixUnique);
    return table;
  }

  // Repeats the fields and the index of BookTable with explicit field numbers 1 to 3. The lists
  // are cleared first, since adding a name twice raises an error.
  void FillRestructureDefs(TVellumTable& table) {
    table.RestructureFieldDefs().Clear();
    table.RestructureFieldDefs().Add(1, "id", ftAutoInc, 0, false, "", "", "", "", 0);
    table.RestructureFieldDefs().Add(2, "pdfname", ftString, 100, false, "", "", "", "", 0);
    table.RestructureFieldDefs().Add(3, "text", ftMemo, 0, false, "", "", "", "", 0);
    table.RestructureIndexDefs().Clear();
    table.RestructureIndexDefs().Add("", "id", ixPrimary | ixUnique, 0);
  }

  // Works from the restructure definitions of the table, so these must be filled beforehand. Only
  // the block size and the text fields vary between tests.
  void Restructure(TVellumTable& table, uint16_t blockSize = 64,
                   const std::string& textFields = "") {
    table.Restructure(0, 0, 1, 0, false, "", "", blockSize, -1, textFields, kStopWords,
                      SpaceChars(), IncludeChars(), true);
  }

  // The whole book table sequence up to the open table.
  TVellumTable& CreatedBookTable(const std::string& name) {
    TVellumTable& table = BookTable(name);
    // The table is created from FieldDefs and IndexDefs, then restructured while still closed, and
    // opened last.
    table.CreateTable();
    FillRestructureDefs(table);
    Restructure(table);
    table.Open();
    return table;
  }

  // Needs an open table. The id is not set because the engine numbers it: three calls on a new
  // table give 1, 2 and 3. Afterwards the table stands on the new record.
  void AppendPage(TVellumTable& table, const std::string& pdfname, const std::string& text) {
    table.Append();
    table.FieldByName("pdfname").SetAsString(pdfname);
    table.FieldByName("text").SetAsString(text);
    table.Post();
  }

  // Members are destroyed in reverse order, so tables_ would go before module_ even without
  // TearDown.
  std::unique_ptr<TDataModule> module_;
  TVellumSession* session_ = nullptr;
  std::vector<std::unique_ptr<TVellumTable>> tables_;
};

}  // namespace componenttest
}  // namespace vellum
