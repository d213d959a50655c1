#include "app/SearchDispatch.h"

#include <algorithm>
#include <charconv>

#include "app/GuideMetrics.h"
#include "app/ReaderSearch.h"
#include "app/SearchAnswer.h"
#include "platform/web/WebEncoding.h"
#include "platform/web/WebServer.h"

namespace kelvane {

bool ParseSearchOrder(const std::string& value, std::optional<TSearchOrder>& order) {
  order.reset();
  if (value.empty()) return true;
  if (value == "best") {
    order = TSearchOrder::Best;
  } else if (value == "book") {
    order = TSearchOrder::Book;
  } else {
    return false;
  }
  return true;
}

namespace {

// A whole number written with digits only, at most `limit`; an empty text gives `empty`.
bool ParseCount(const std::string& text, int64_t empty, int64_t limit, int64_t& value) {
  if (text.empty()) {
    value = empty;
    return true;
  }
  if (text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  std::from_chars(text.data(), text.data() + text.size(), value);
  value = std::min(value, limit);
  return true;
}

}  // namespace

const char* ReaderAnswerKind(const std::string& answer) {
  if (answer == kNoMatchAnswer) return "none";
  if (answer.rfind("<ul", 0) == 0) return "list";
  return "message";
}

bool ParseSearchSlice(const std::string& start, const std::string& count,
                      TBookSearchRequest& request) {
  int64_t from = 0, many = 0;
  if (!ParseCount(start, 0, INT32_MAX, from) ||
      !ParseCount(count, kDefaultSliceCount, kMaxSliceCount, many) || many < 1)
    return false;
  request.Start = from;
  request.Count = many;
  return true;
}

std::string SentFieldValue(std::string_view formText, int index) {
  size_t start = 0;
  int at = 0;
  while (index >= 0 && start <= formText.size()) {
    size_t end = formText.find('&', start);
    if (end == std::string_view::npos) end = formText.size();
    const std::string_view part = formText.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (at++ != index) continue;
    const size_t mark = part.find('=');
    std::string value;
    if (mark == std::string_view::npos || !PercentDecode(part.substr(mark + 1), true, value))
      return {};
    return value;
  }
  return {};
}

void DispatchSearchRequest(TWebSessionList& sessions, const TWebRequest& Request,
                           TWebResponse& Response, bool& Handled) {
  DispatchSearchRequest(sessions, Request, Response, Handled, kDefaultSessionLockWait);
}

void DispatchSearchRequest(TWebSessionList& sessions, const TWebRequest& Request,
                           TWebResponse& Response, bool& Handled,
                           std::chrono::milliseconds lockWait) {
  // The two sources are never merged: a query string with any field wins whole.
  TNameValueList fields;
  const bool fromQuery = Request.QueryStringFields().Count() > 0;
  if (fromQuery)
    fields.AddStrings(Request.QueryStringFields());
  else
    fields.AddStrings(Request.BodyFields());

  const std::string oper = fields.Values("OPER");
  if (oper.empty()) return;
  // The page script's requests name an order; only their answers say what kind they are.
  const bool reader = !fields.Values("ORDER").empty();

  std::string answer;
  const auto arrived = std::chrono::steady_clock::now();
  {
    const TLockedSession session = sessions.LockSession(fields.Values("WEB_SessionID"), lockWait);
    if (session.State() == TSessionLockState::Busy) {
      // An earlier request of this page still runs: the reader may try again, the session
      // stays with that request.
      AnswerSessionBusy(Response, lockWait);
      if (reader) Response.AddHeader(kAnswerKindHeader, "busy");
      Handled = true;
      return;
    }
    if (!session) {
      // Expired, ended by the back button, or never there: the page must be loaded again to
      // get a session (and a book) of its own.
      Response.SetStatusCode(410);
      Response.AddHeader("Cache-Control", "no-store");
      if (reader) Response.AddHeader(kAnswerKindHeader, "gone");
      Response.SetResponseText(kSessionGoneAnswer);
      Handled = true;
      return;
    }
    if (oper == "SEARCHBOOK") {
      auto* book = dynamic_cast<IBookSearch*>(session.Get()->UserData());
      if (book == nullptr) {
        // The session's start failed before its book module was made.
        answer = "This session holds no book. Please reload the page.";
      } else {
        TBookSearchRequest search;
        search.Words = fields.Values("SEARCHSTRING");
        search.SentWords = SentFieldValue(fromQuery ? Request.Query() : Request.Content(),
                                          fields.IndexOfName("SEARCHSTRING"));
        if (!ParseSearchOrder(fields.Values("ORDER"), search.Order))
          answer = kInvalidOrderAnswer;
        else if (search.Order &&
                 !ParseSearchSlice(fields.Values("START"), fields.Values("COUNT"), search))
          answer = kInvalidSliceAnswer;
        else
          book->SearchBook(search, answer);
      }
    } else {
      answer = kInvalidRequestAnswer;
    }
  }  // unlocked here, also when the search raised
  if (reader) Response.AddHeader(kAnswerKindHeader, ReaderAnswerKind(answer));
  Response.SetResponseText(std::move(answer));
  CountSearch(Response.Content(), std::chrono::steady_clock::now() - arrived);
  Handled = true;
}

}  // namespace kelvane
