/*
 * Raises engine errors by code and compares the resulting exception with the expected text and
 * fields. The code selects a message template, the names passed along fill its placeholders, and
 * the same values can be read back from the exception or, after it is caught, from the thread's
 * error context. Most tests go through one helper that turns the throw into a returned copy. Tests
 * that read the thread's context do so before raising again, since that state belongs to the
 * latest raise.
 */
#include "engine/support/EngineError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vellum {
namespace {

// Returns a copy, so the error outlives the handler. ADD_FAILURE doesn't stop the test, hence the
// default-made error handed back if nothing was thrown. An exception of another type passes
// through to the test framework.
EVellumEngineError Catch(uint16_t code, const TErrorNames& names) {
  try {
    RaiseEngineError(code, names);
  } catch (const EVellumEngineError& e) {
    return e;
  }
  ADD_FAILURE() << "RaiseEngineError returned";
  return EVellumEngineError();
}

struct MessageCase {
  uint16_t code;
  TErrorNames names;
  const char* expected;
};

TEST(EngineError, MessagesFillPlaceholdersInOrder) {
  // Placeholders follow the template, not the field order of the names: VELLUM_KEYVIOL prints
  // index 'i' before table 't'. Names a template doesn't use are dropped, as with
  // VELLUM_NOTINITIALIZED, while an empty table name still prints as ''. Codes without a text of
  // their own, such as 1, keep their number and get the unknown error text.
  const MessageCase cases[] = {
      {VELLUM_INVALIDFILTER,
       {.table = "t", .message = "filter expression must be a boolean expression"},
       "Vellum Engine Error # 10051 Filter error for the table 't' - filter expression must be a "
       "boolean expression"},
      {VELLUM_KEYVIOL, {.table = "t", .index = "i"},
       "Vellum Engine Error # 9729 Duplicate key found in the index 'i' of the table 't'"},
      {VELLUM_INVALIDIDXDESC, {.table = "t", .field = "f", .index = "i"},
       "Vellum Engine Error # 10023 Invalid field number 'f' specified in the index 'i' for the "
       "table 't'"},
      {VELLUM_REMOTENOTAUTH, {.server = "s", .user = "u", .database = "d"},
       "Vellum Engine Error # 11288 The user 'u' is not authorized to perform this operation with "
       "the database 'd' on the database server at 's'"},
      {VELLUM_NOTINITIALIZED, {.table = "ignored"},
       "Vellum Engine Error # 10758 The database engine is not initialized"},
      {VELLUM_OSENOMEM, {}, "Vellum Engine Error # 11016 There is insufficient operating system "
                            "memory available for the current operation"},
      {VELLUM_COMPRESS, {}, "Vellum Engine Error # 15001 Error compressing data"},
      {VELLUM_UNCOMPRESS, {}, "Vellum Engine Error # 15002 Error uncompressing data"},
      {1, {.table = "t"}, "Vellum Engine Error # 1 An unknown error occurred"},
      {VELLUM_NONE, {}, "Vellum Engine Error # 0 An unknown error occurred"},
      {VELLUM_REMOTECALLBACK, {.server = "s"},
       "Vellum Engine Error # 11284 An unknown error occurred"},
      {VELLUM_OSENOENT, {.table = ""}, "Vellum Engine Error # 11010 Table '' does not exist"},
      // A failed system call adds its reason and the file.
      {VELLUM_WRITEERR, {.table = "items", .file = "/d/items.BLB", .systemError = ENOSPC},
       "Vellum Engine Error # 9218 Error writing to the table 'items': No space left on device "
       "(/d/items.BLB)"},
      {VELLUM_OSUNKNOWN, {.table = "/d/x.DAT", .systemError = EIO},
       "Vellum Engine Error # 11047 An unknown operating system error 5 occurred with the table "
       "'/d/x.DAT': Input/output error"},
  };
  for (const MessageCase& c : cases) {
    EXPECT_EQ(Catch(c.code, c.names).Message(), c.expected) << c.code;
  }
}

TEST(EngineError, FieldsCarryEveryContextText) {
  // Each name has a different text, so two swapped fields can't pass unnoticed.
  const EVellumEngineError e =
      Catch(VELLUM_UNCOMPRESS, {.server = "srv", .user = "usr", .database = "db", .table = "tb",
                                .field = "fd", .index = "ix", .message = "msg"});
  EXPECT_EQ(e.ErrorCode, 15002);
  EXPECT_EQ(e.ErrorRemoteName, "srv");
  EXPECT_EQ(e.ErrorUserName, "usr");
  EXPECT_EQ(e.ErrorDatabaseName, "db");
  EXPECT_EQ(e.ErrorTableName, "tb");
  EXPECT_EQ(e.ErrorFieldName, "fd");
  EXPECT_EQ(e.ErrorIndexName, "ix");
  EXPECT_EQ(e.ErrorMessage, "msg");
  EXPECT_EQ(LastEngineErrorCode(), 15002);
  // Context items are picked by number: 3 is the table name, and 9, which holds nothing, gives an
  // empty string instead of failing.
  EXPECT_EQ(ErrorContextItem(3), "tb");
  EXPECT_EQ(ErrorContextItem(9), "");
}

TEST(EngineError, OsErrorNumberGoesIntoFirstPlaceholder) {
  // No systemError is passed below, so the number comes from errno. It must be set right before
  // the raise, as a library call in between could change it. Taken this way, the number fills the
  // placeholder but no reason text follows the message.
  errno = ENOSPC;
  const EVellumEngineError e = Catch(VELLUM_OSUNKNOWN, {.table = "book"});
  EXPECT_EQ(e.OSErrorCode, ENOSPC);
  EXPECT_EQ(e.Message(), "Vellum Engine Error # 11047 An unknown operating system error " +
                             std::to_string(ENOSPC) + " occurred with the table 'book'");
  EXPECT_EQ(ErrorContextItem(7), std::to_string(ENOSPC));
  EXPECT_EQ(ErrorContextItem(8), "0");
}

TEST(EngineError, TheSystemErrorOfTheFailedCallWinsOverErrno) {
  errno = ENOENT;  // left by an earlier call that did not fail the operation
  const EVellumEngineError e =
      Catch(VELLUM_READERR, {.table = "t", .file = "/d/t.IDX", .systemError = EIO});
  EXPECT_EQ(e.OSErrorCode, EIO);
  EXPECT_EQ(e.ErrorFileName, "/d/t.IDX");
  EXPECT_EQ(e.ErrorTableName, "t");
  EXPECT_EQ(ErrorContextItem(7), std::to_string(EIO));
}

TEST(EngineError, LongTextsAreCut) {
  const std::string longName(400, 'x');
  const EVellumEngineError e = Catch(VELLUM_INVALIDFILTER, {.table = longName, .message = "m"});
  EXPECT_EQ(e.ErrorTableName.size(), 255u);
  const std::string prefix = "Vellum Engine Error # 10051 ";
  // The prefix isn't counted in the 254-character limit: 28 + 254 = 282. The text before the name
  // takes 28 characters, so 226 of the 255 x's remain and the closing quote and "m" are lost.
  ASSERT_EQ(e.Message().size(), prefix.size() + 254);
  const std::string full = "Filter error for the table '" + std::string(255, 'x') + "' - m";
  EXPECT_EQ(e.Message(), prefix + full.substr(0, 254));
}

TEST(EngineError, NamesAndCodeOf) {
  EXPECT_EQ(EngineErrorName(VELLUM_KEYVIOL), "VELLUM_KEYVIOL");
  EXPECT_EQ(EngineErrorName(VELLUM_REMOTEINVREQUEST), "VELLUM_REMOTEINVREQUEST");
  EXPECT_EQ(EngineErrorName(2), "");
  try {
    RaiseEngineError(VELLUM_TABLEEXISTS, {.table = "t"});
  } catch (const std::exception& e) {
    EXPECT_EQ(ErrorCodeOf(e), 13060);
    // Handlers written for the general database error type catch engine errors too.
    EXPECT_NE(dynamic_cast<const kelvane::EDatabaseError*>(&e), nullptr);
  }
  // Exceptions from outside the engine map to 11047, the code of VELLUM_OSUNKNOWN; a null
  // exception pointer means no error and gives 0.
  EXPECT_EQ(ErrorCodeOf(std::runtime_error("other")), 11047);
  EXPECT_EQ(ErrorCodeOf(std::make_exception_ptr(std::logic_error("x"))), 11047);
  EXPECT_EQ(ErrorCodeOf(std::exception_ptr()), 0);
}

TEST(EngineError, EachThreadGetsItsOwnMessage) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  const uint16_t codes[kThreads] = {8705, 8706, 8708, 8709, 8710, 8711, 8961, 8962};
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The other captures are
    // references, valid until the joins below. Each thread writes just its own element of wrong,
    // so no lock is needed.
    threads.emplace_back([&, t] {
      const std::string table = "table" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        try {
          RaiseEngineError(codes[t], {.table = table});
        } catch (const EVellumEngineError& e) {
          const bool ok = e.ErrorCode == codes[t] && e.ErrorTableName == table &&
                          e.Message().find("'" + table + "'") != std::string::npos &&
                          e.Message().find(std::to_string(codes[t])) != std::string::npos;
          if (!ok) ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vellum
