// The search requests of the main page: recognised before the framework's own dispatching,
// answered from the book of the browser session they name.
//
// A search request carries OPER=SEARCHBOOK, WEB_SessionID and SEARCHSTRING, either all in
// the query string or all in a form body: when the query string has any field the body is
// not looked at. A request without OPER (or with an empty one) is not a search and goes on
// to the framework. Any other OPER is answered "Invalid request".
//
// The main page's searches also carry ORDER, "best" (best match first) or "book" (book
// order), which asks for the reader's answer (app/ReaderSearch.h); a request without ORDER,
// or with an empty one, gets the plain answer, and any other value is answered with a
// message that names the two. The reader's answer is one slice of the pages found: START
// (the first, from 0; 0 without it) and COUNT (1 to 100, more are 100; 20 without it); other
// values are answered with a message that says what they may be. Every answer to a request
// with ORDER carries the header "X-Guide-Answer" (list, none or message), by which the page
// tells the guide's answers from those of anything between it and the guide. Every search, with or
// without ORDER, also gets SEARCHSTRING as it was sent (UTF-8), so that words holding a letter or
// digit the book encoding cannot represent, which no page can hold, are answered "KO".
//
//   request --OPER empty--> not handled (the framework serves it)
//      \--> LockSession(id, lockWait) --none--> 410, "reload the page" text, handled
//            |                      \--busy past lockWait--> 503 with Retry-After, handled
//            \--> locked --> OPER == "SEARCHBOOK" ? SearchBook : "Invalid request"
//                  --> unlocked (always, also when the search raises) --> answer, handled
//
// Thread use: any request thread; the session lock makes the searches of one session take
// turns, searches of different sessions run side by side.
// Invariants:
//   1. Every session locked here is unlocked exactly once, on every path (its guard), and no
//      request waits longer than lockWait for it.
//   2. OPER is compared byte for byte: "searchbook" is not a search.
//   3. The answer of a handled search is the body as the search left it; only a request that
//      names no live session (410) or whose session stays busy past the wait (503) gets a
//      status of its own.
//   4. A request without ORDER reaches the search exactly as one before ORDER existed: the
//      same words, no order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/WebRequest.h"
#include "platform/web/WebSession.h"

namespace kelvane {

// The order a search request asks for (its ORDER field).
enum class TSearchOrder { Book, Best };

// One search request as the dispatch hands it over.
struct TBookSearchRequest {
  std::string Words;      // SEARCHSTRING in the book encoding, as the framework converted it
  std::string SentWords;  // SEARCHSTRING as sent, percent-decoded UTF-8; empty when unknown
  std::optional<TSearchOrder> Order;  // none: the plain answer
  // The reader's answer only: the slice of the pages found, from Start (0-based), Count pages.
  int64_t Start = 0;
  int64_t Count = 20;
};

// What a session's user data offers the dispatch: the book search.
class IBookSearch {
 public:
  virtual ~IBookSearch() = default;
  // Sets `answer` to the result list, "KO" or a failure's message; never raises an
  // exception of the class library.
  virtual void SearchBook(const std::string& words, std::string& answer) = 0;
  // The same for a request with its order and the words as sent.
  virtual void SearchBook(const TBookSearchRequest& request, std::string& answer) = 0;
};

// The value of ORDER: none for an empty one, false for a value that is no order.
bool ParseSearchOrder(const std::string& value, std::optional<TSearchOrder>& order);
// START and COUNT into the request (their defaults for empty values); false for a value that
// is no whole number in range.
bool ParseSearchSlice(const std::string& start, const std::string& count,
                      TBookSearchRequest& request);

// The X-Guide-Answer value of a reader's answer: "list", "none" ("KO") or "message".
const char* ReaderAnswerKind(const std::string& answer);

// The value of field `index` of a form-encoded text (its parts counted as the framework's
// form parser counts them: empty parts skipped), percent-decoded but not converted; empty
// when there is no such field or its escape is malformed.
std::string SentFieldValue(std::string_view formText, int index);

inline constexpr const char* kInvalidRequestAnswer = "Invalid request";
inline constexpr const char* kInvalidOrderAnswer =
    "Invalid ORDER: use ORDER=best (best match first) or ORDER=book (book order).";
inline constexpr const char* kInvalidSliceAnswer =
    "Invalid START or COUNT: START is the place of the first page to show, a whole number from "
    "0, and COUNT how many to show, a whole number from 1 (at most 100 are shown).";
// The header of the reader's answers, and its values.
inline constexpr const char* kAnswerKindHeader = "X-Guide-Answer";
inline constexpr const char* kSessionGoneAnswer =
    "This search page has expired. Please reload the page to search again.";

// The OnBeforeDispatch work for search requests; leaves `Handled` alone for any other request.
// Waits up to kDefaultSessionLockWait for a session that another request holds.
void DispatchSearchRequest(TWebSessionList& sessions, const TWebRequest& Request,
                           TWebResponse& Response, bool& Handled);
// The same with the wait of the server's SessionLockWaitMs setting.
void DispatchSearchRequest(TWebSessionList& sessions, const TWebRequest& Request,
                           TWebResponse& Response, bool& Handled,
                           std::chrono::milliseconds lockWait);

}  // namespace kelvane
