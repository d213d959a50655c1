#include "app/SearchDispatch.h"

namespace kelvane {
namespace {

// Holds a session got from FindSessionLocked and unlocks it when it goes out of scope.
class TLockedSession {
 public:
  TLockedSession(TWebSessionList& sessions, TWebApplication* session)
      : sessions_(sessions), session_(session) {}
  ~TLockedSession() {
    if (session_ != nullptr) sessions_.UnlockSession(session_);
  }
  TLockedSession(const TLockedSession&) = delete;
  TLockedSession& operator=(const TLockedSession&) = delete;
  TWebApplication* get() const { return session_; }

 private:
  TWebSessionList& sessions_;
  TWebApplication* session_;
};

}  // namespace

void DispatchSearchRequest(TWebSessionList& sessions, const TWebRequest& Request,
                           TWebResponse& Response, bool& Handled) {
  // The two sources are never merged: a query string with any field wins whole.
  TNameValueList fields;
  if (Request.QueryStringFields().Count() > 0)
    fields.AddStrings(Request.QueryStringFields());
  else
    fields.AddStrings(Request.BodyFields());

  const std::string oper = fields.Values("OPER");
  if (oper.empty()) return;

  std::string answer;
  {
    TLockedSession session(sessions, sessions.FindSessionLocked(fields.Values("WEB_SessionID"), 0));
    if (session.get() == nullptr) {
      // Expired, ended by the back button, or never there: the page must be loaded again to
      // get a session (and a book) of its own.
      Response.SetStatusCode(410);
      Response.AddHeader("Cache-Control", "no-store");
      Response.SetResponseText(kSessionGoneAnswer);
      Handled = true;
      return;
    }
    if (oper == "SEARCHBOOK") {
      auto* book = dynamic_cast<IBookSearch*>(session.get()->UserData());
      if (book == nullptr) {
        // The session's start failed before its book module was made.
        answer = "This session holds no book. Please reload the page.";
      } else {
        book->SearchBook(fields.Values("SEARCHSTRING"), answer);
      }
    } else {
      answer = kInvalidRequestAnswer;
    }
  }  // unlocked here, also when the search raised
  Response.SetResponseText(std::move(answer));
  Handled = true;
}

}  // namespace kelvane
