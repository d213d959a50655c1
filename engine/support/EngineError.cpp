/*
 * Turns a 16-bit error code into a thrown exception and keeps the last raise on record. A raise
 * takes the lock, overwrites the one shared context, fills the code's message from that context
 * and copies both into the exception. Message texts come from a constant table sorted by code,
 * whose rows say which context item fills each placeholder. The lock is not recursive, so the text
 * functions that a raise calls must not take it themselves.
 */
#include "engine/support/EngineError.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace vellum {
namespace {

struct TErrorRow {
  uint16_t code;
  const char* name;
  const char* text;  // nullptr: the code has no text of its own
  // Context item number for each %s, in order of appearance; a negative number leaves that
  // placeholder empty.
  std::array<int, 3> items;
};

constexpr TErrorRow kErrorRows[] = {
#include "engine/support/ErrorTable.inc"
};

// Equal neighbours fail too, so a code has at most one row.
constexpr bool RowsAreSorted() {
  for (size_t i = 1; i < std::size(kErrorRows); ++i)
    if (kErrorRows[i - 1].code >= kErrorRows[i].code) return false;
  return true;
}
static_assert(RowsAreSorted(), "error rows must stay sorted by code for the binary search");

constexpr size_t kMaxContextText = 255;
constexpr size_t kMaxMessageText = 254;
constexpr const char* kUnknownErrorText = "An unknown error occurred";

const TErrorRow* FindRow(uint16_t code) {
  const auto* end = std::end(kErrorRows);
  // Finds the first row whose code is not lower, which may be the end or a higher code: with rows
  // 10 and 20, a search for 15 lands on 20. Hence both tests below.
  const auto* row = std::lower_bound(std::begin(kErrorRows), end, code,
                                     [](const TErrorRow& r, uint16_t c) { return r.code < c; });
  return (row != end && row->code == code) ? row : nullptr;
}

// The one error context of the process (see the invariants in the header).
struct TErrorContext {
  uint16_t code = 0;
  int32_t osError = 0;
  int32_t socketError = 0;
  // The order is shared with the item numbers in the table rows and with the arrays built by both
  // RaiseEngineError overloads; change them together.
  std::string texts[7];  // server, user, database, table, field, index, message
};

// A function's static is built on first use, so a raise during another unit's static
// initialization finds it ready.
std::mutex& ContextLock() {
  static std::mutex lock;
  return lock;
}

TErrorContext& Context() {
  static TErrorContext context;
  return context;
}

std::string Cut(std::string_view text, size_t limit) {
  return std::string(text.substr(0, std::min(text.size(), limit)));
}

}  // namespace

std::string ErrorContextItem(int item) {
  const TErrorContext& context = Context();
  if (item >= 0 && item <= 6) return context.texts[item];
  if (item == 7) return std::to_string(context.osError);
  if (item == 8) return std::to_string(context.socketError);
  return std::string();
}

std::string EngineErrorText(uint16_t code) {
  const TErrorRow* row = FindRow(code);
  if (row == nullptr || row->text == nullptr) return kUnknownErrorText;
  std::string result;
  size_t next = 0;
  // With items {3, 5, -1}, "%s in %s" becomes the table name, " in " and the index name. A %
  // without an s is copied as it stands.
  for (const char* p = row->text; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      if (next < row->items.size() && row->items[next] >= 0)
        result += ErrorContextItem(row->items[next]);
      ++next;
      ++p;
    } else {
      result += *p;
    }
  }
  // The limit covers this text alone; the prefix, system reason and file name that Raise adds come
  // on top.
  if (result.size() > kMaxMessageText) result.resize(kMaxMessageText);
  return result;
}

std::string_view EngineErrorName(uint16_t code) {
  const TErrorRow* row = FindRow(code);
  return row == nullptr ? std::string_view() : std::string_view(row->name);
}

namespace {

// The system's text for an error number (strerror_r, thread-safe).
std::string SystemReason(int error) {
  char buffer[256] = {};
  // This strerror_r may return a string of its own and leave the buffer untouched, so the returned
  // pointer is what counts.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : "error " + std::to_string(error);
}

[[noreturn]] void Raise(uint16_t code, const std::string_view (&texts)[7], std::string_view file,
                        int systemError) {
  const int osError = systemError != 0 ? systemError : errno;  // before anything changes errno
  std::lock_guard<std::mutex> guard(ContextLock());
  TErrorContext& context = Context();
  context = TErrorContext();
  context.code = code;
  context.osError = osError;
  context.socketError = 0;  // this platform keeps no separate socket error number
  for (int i = 0; i < 7; ++i) context.texts[i] = Cut(texts[i], kMaxContextText);

  EVellumEngineError error;
  error.ErrorCode = code;
  error.ErrorRemoteName = context.texts[0];
  error.ErrorUserName = context.texts[1];
  error.ErrorDatabaseName = context.texts[2];
  error.ErrorTableName = context.texts[3];
  error.ErrorFieldName = context.texts[4];
  error.ErrorIndexName = context.texts[5];
  error.ErrorMessage = context.texts[6];
  error.OSErrorCode = context.osError;
  error.SocketErrorCode = context.socketError;
  error.ErrorFileName = std::string(file);
  // Must follow the filling of the context, from which EngineErrorText reads the names.
  std::string text = "Vellum Engine Error # " + std::to_string(code) + " " + EngineErrorText(code);
  // Only a number the caller passed is explained; one taken from errno may stem from an unrelated
  // call and goes into OSErrorCode alone.
  if (systemError != 0) text += ": " + SystemReason(systemError);
  if (!file.empty()) text += " (" + std::string(file) + ")";
  error.SetMessage(text);
  throw error;
}

}  // namespace

void RaiseEngineError(uint16_t code, std::string_view server, std::string_view user,
                      std::string_view database, std::string_view table, std::string_view field,
                      std::string_view index, std::string_view message) {
  const std::string_view texts[7] = {server, user, database, table, field, index, message};
  Raise(code, texts, {}, 0);
}

void RaiseEngineError(uint16_t code, const TErrorNames& names) {
  const std::string_view texts[7] = {names.server, names.user,  names.database, names.table,
                                     names.field,  names.index, names.message};
  Raise(code, texts, names.file, names.systemError);
}

uint16_t LastEngineErrorCode() {
  std::lock_guard<std::mutex> guard(ContextLock());
  return Context().code;
}

int32_t ErrorCodeOf(const std::exception& error) {
  // The pointer form of the cast gives null for other exceptions instead of throwing.
  if (const auto* engineError = dynamic_cast<const EVellumEngineError*>(&error))
    return engineError->ErrorCode;
  return VELLUM_OSUNKNOWN;
}

int32_t ErrorCodeOf(const std::exception_ptr& error) {
  if (!error) return VELLUM_NONE;
  // An exception_ptr cannot be inspected directly, so it is rethrown and caught here.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return ErrorCodeOf(e);
  } catch (...) {
    return VELLUM_OSUNKNOWN;  // not a std::exception: by definition not an engine error
  }
}

}  // namespace vellum
