// EVellumEngineError and the engine's one raise routine.
//
// Every failure inside the engine is raised through RaiseEngineError with a 16-bit code and
// the names that describe where it happened. The routine records them in the process-wide
// error context, builds the exception from that context and throws it.
//
// Ownership: the error context is a process-wide record owned by this unit; it lives until
// the process ends and keeps the last raised error until the next raise overwrites it.
// Thread use: any thread. Invariants:
//   1. The context lock is held from the moment a raise clears the context until its
//      exception has been built, so one thread's exception is always built from that
//      thread's own context.
//   2. Every stored text is at most 255 bytes; EngineErrorText returns at most 254.
//   3. A code without a message row still raises, with "An unknown error occurred".
//   4. A raise that names the system's error number of the failing call (TErrorNames::
//      systemError) keeps it as OSErrorCode and ends its message with the system's reason and
//      the file (": No space left on device (/data/items.BLB)"), so that no caller has to guess
//      the cause from errno, which later calls may have changed.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "engine/support/ErrorCodes.h"
#include "platform/dataset/Exception.h"

namespace vellum {

class EVellumEngineError : public kelvane::EDatabaseError {
 public:
  EVellumEngineError() : kelvane::EDatabaseError(std::string()) {}

  int32_t ErrorCode = 0;
  int32_t OSErrorCode = 0;
  int32_t SocketErrorCode = 0;
  std::string ErrorRemoteName;
  std::string ErrorUserName;
  std::string ErrorDatabaseName;
  std::string ErrorTableName;
  std::string ErrorFieldName;
  std::string ErrorIndexName;
  std::string ErrorMessage;
  // The file whose system call failed (a path), empty when the raise named none.
  std::string ErrorFileName;
};

// The names a raise records; any of them may be empty. Callers fill what the code's message
// uses plus what they know: RaiseEngineError(VELLUM_KEYVIOL, {.table = t, .index = i}).
struct TErrorNames {
  std::string_view server;
  std::string_view user;
  std::string_view database;
  std::string_view table;
  std::string_view field;
  std::string_view index;
  std::string_view message;
  // The file a failing system call was made on, and that call's error number (0: none; the
  // OS error then is errno at the raise).
  std::string_view file;
  int systemError = 0;
};

// Records the context and throws EVellumEngineError. Never returns.
[[noreturn]] void RaiseEngineError(uint16_t code, const TErrorNames& names = {});
[[noreturn]] void RaiseEngineError(uint16_t code, std::string_view server, std::string_view user,
                                   std::string_view database, std::string_view table,
                                   std::string_view field, std::string_view index,
                                   std::string_view message);

// The code's message text with its placeholders filled from the error context, cut to 254
// bytes. Requires: the caller holds the context lock or accepts a context another thread
// may have replaced (RaiseEngineError calls it under the lock).
std::string EngineErrorText(uint16_t code);

// The symbolic name ("VELLUM_KEYVIOL"); empty for a code not in the tables.
std::string_view EngineErrorName(uint16_t code);

// Context item 0 server, 1 user, 2 database, 3 table, 4 field, 5 index, 6 message,
// 7 OS error number, 8 socket error number (both as decimal text). Reads without the lock.
// Any other item number gives an empty text.
std::string ErrorContextItem(int item);

// The code of the last raised engine error (0 before the first), read under the lock.
uint16_t LastEngineErrorCode();

// The ErrorCode of an EVellumEngineError; VELLUM_OSUNKNOWN for any other exception.
int32_t ErrorCodeOf(const std::exception& error);
int32_t ErrorCodeOf(const std::exception_ptr& error);

}  // namespace vellum
