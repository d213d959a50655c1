// The search requests of the main page: recognised before the framework's own dispatching,
// answered from the book of the browser session they name.
//
// A search request carries OPER=SEARCHBOOK, WEB_SessionID and SEARCHSTRING, either all in
// the query string or all in a form body: when the query string has any field the body is
// not looked at. A request without OPER (or with an empty one) is not a search and goes on
// to the framework. Any other OPER is answered "Invalid request".
//
//   request --OPER empty--> not handled (the framework serves it)
//      \--> FindSessionLocked(id, 0) --none--> 410, "reload the page" text, handled
//            \--> locked --> OPER == "SEARCHBOOK" ? SearchBook : "Invalid request"
//                  --> UnlockSession (always, also when the search raises) --> answer, handled
//
// Thread use: any request thread; the session lock makes the searches of one session take
// turns, searches of different sessions run side by side.
// Invariants:
//   1. Every session got from FindSessionLocked is unlocked exactly once, on every path.
//   2. OPER is compared byte for byte: "searchbook" is not a search.
//   3. The answer of a handled search is the body as the search left it; only a request that
//      names no live session gets a status of its own (410).
#pragma once

#include <string>

#include "platform/web/WebRequest.h"
#include "platform/web/WebSession.h"

namespace kelvane {

// What a session's user data offers the dispatch: the book search.
class IBookSearch {
 public:
  virtual ~IBookSearch() = default;
  // Sets `answer` to the result list, "KO" or a failure's message; never raises an
  // exception of the class library.
  virtual void SearchBook(const std::string& words, std::string& answer) = 0;
};

inline constexpr const char* kInvalidRequestAnswer = "Invalid request";
inline constexpr const char* kSessionGoneAnswer =
    "This search page has expired. Please reload the page to search again.";

// The OnBeforeDispatch work for search requests; leaves `Handled` alone for any other request.
void DispatchSearchRequest(TWebSessionList& sessions, const TWebRequest& Request,
                           TWebResponse& Response, bool& Handled);

}  // namespace kelvane
