/*
 * Answers HTTP requests on behalf of a set of browser sessions and owns what that takes: settings,
 * sessions, request threads, static files and the framework's figures. Serve decodes a request,
 * settles the health and metrics paths itself, offers the rest to OnBeforeDispatch and then routes
 * by path. A page request either starts a session or locks the one it names, and both ways end in
 * RenderPage while the lock is held. The request threads share the server's members, whereas the
 * current session is kept per thread. Construction checks the settings, Run must come before Post
 * can accept work, and Stop ends the threads before it frees the sessions.
 */
#include "platform/web/WebServer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/dataset/Exception.h"
#include "platform/web/WebEncoding.h"

namespace kelvane {

namespace {

// One pointer per thread, so requests served at the same time each see their own session. It is
// null outside a TCurrentSession scope, for example while OnBeforeDispatch runs.
thread_local TWebApplication* tCurrentSession = nullptr;

// Sets the calling thread's current session for one scope.
class TCurrentSession {
 public:
  explicit TCurrentSession(TWebApplication* session) : previous_(tCurrentSession) {
    tCurrentSession = session;
  }
  // Puts back the earlier value rather than null, so a nested scope on the same thread leaves the
  // outer one intact.
  ~TCurrentSession() { tCurrentSession = previous_; }

 private:
  TWebApplication* previous_;
};

// A positive SessionTimeoutSeconds wins over SessionTimeout, which counts minutes. With 90 seconds
// set the result is 90000 ms whatever the minutes say; with 0 seconds and 20 minutes it is 1200000
// ms.
std::chrono::milliseconds SessionTimeoutOf(const TWebServerControllerBase& controller) {
  if (controller.SessionTimeoutSeconds > 0) {
    return std::chrono::seconds(controller.SessionTimeoutSeconds);
  }
  return std::chrono::minutes(controller.SessionTimeout);
}

// Starts with Clear(), which drops the headers as well as the body. Callers must therefore add
// Allow, Retry-After or Cache-Control after this call, or they would be lost.
void TextAnswer(TWebResponse& response, int status, const std::string& text,
                const std::string& charset) {
  response.Clear();
  response.SetStatusCode(status);
  response.SetContentType("text/plain; charset=" + charset);
  response.SetResponseText(text + "\n");
}

// The framework's figures, registered (or found again) when a server is made.
template <class TFigures>
TFigures FrameworkFigures() {
  TWebMetrics& metrics = Metrics();
  return TFigures{
      metrics.Gauge("kelvane_sessions_live",
                    "Browser sessions alive now, idle ones not yet expired included."),
      metrics.Counter("kelvane_sessions_started_total", "Browser sessions started."),
      metrics.Counter("kelvane_sessions_refused_total",
                      "New browser sessions refused at the session cap (503)."),
      metrics.Histogram("kelvane_session_start_seconds",
                        "Time of a session start, from the session's making to its first page.",
                        kLatencyBuckets),
      metrics.Gauge("process_resident_memory_bytes", "Resident memory of the process in bytes."),
  };
}

// Observes the time from `started` to its end into a histogram, on every path out.
class TTimedScope {
 public:
  TTimedScope(TMetricHistogram& histogram, std::chrono::steady_clock::time_point started)
      : histogram_(histogram), started_(started) {}
  ~TTimedScope() {
    histogram_.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
  }
  TTimedScope(const TTimedScope&) = delete;
  TTimedScope& operator=(const TTimedScope&) = delete;

 private:
  TMetricHistogram& histogram_;
  const std::chrono::steady_clock::time_point started_;
};

// Accepts only a whole decimal number that fits an int. "12" gives 12; "", "12a", " 12", "+12" and
// an overflowing number return false. The caller must not use value after false, since "12a" has
// already stored 12 in it.
bool ParseInt(const std::string& text, int& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

TWebApplication* WebApplication() {
  return tCurrentSession;
}

// The message lands between double quotes inside a script, hence the script escaping rather than
// HTML escaping.
std::string AlertScript(const std::string& message) {
  return "<script>alert(\"" + ScriptStringEscape(message) + "\");</script>";
}

// The wait is rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 2000 ms
// gives 2. A wait of 0 would give 0, which the lower limit raises to 1.
void AnswerSessionBusy(TWebResponse& response, std::chrono::milliseconds wait) {
  // Another wait as long as this one is the soonest the session is likely free again.
  const int64_t seconds = std::max<int64_t>(1, (wait.count() + 999) / 1000);
  response.Clear();
  response.SetStatusCode(503);
  response.AddHeader("Retry-After", std::to_string(seconds));
  response.AddHeader("Cache-Control", "no-store");
  response.SetResponseText(std::string("<!DOCTYPE html><html><body><p>") + kSessionBusyAnswer +
                           "</p></body></html>");
}

// The initializers read controller_, not the parameter, which has been moved from by then; this
// relies on controller_ being declared before files_. A setting out of range throws before the
// object is complete, so the destructor, and with it Stop(), does not run while sessions_ is still
// null.
TWebServer::TWebServer(std::unique_ptr<TWebServerControllerBase> controller,
                       const TWebFormClass* mainForm)
    : controller_(std::move(controller)),
      mainForm_(mainForm),
      files_(controller_->ModuleDirectory() + "files", controller_->CharSet),
      figures_(FrameworkFigures<TFigures>()) {
  if (controller_->SessionTimeout < 0 || controller_->SessionTimeout > 600) {
    throw Exception("SessionTimeout must be from 0 to 600 minutes, not " +
                    std::to_string(controller_->SessionTimeout));
  }
  if (controller_->ThreadPoolSize < 1 || controller_->ThreadPoolSize > 1024) {
    throw Exception("ThreadPoolSize must be from 1 to 1024, not " +
                    std::to_string(controller_->ThreadPoolSize));
  }
  CheckPageEncoding(controller_->CharSet);
  if (controller_->MaxSessions < 0) {
    throw Exception("MaxSessions must not be negative, not " +
                    std::to_string(controller_->MaxSessions));
  }
  if (controller_->SessionLockWaitMs < 0 || controller_->SessionLockWaitMs > 600000) {
    throw Exception("SessionLockWaitMs must be from 0 to 600000 milliseconds, not " +
                    std::to_string(controller_->SessionLockWaitMs));
  }
  // The parser's message is raised again with the setting's name in front, so the reader knows
  // which setting to correct.
  try {
    metricsAddresses_ = TAddressList::Parse(controller_->MetricsAddresses);
  } catch (const Exception& error) {
    throw Exception("MetricsAddresses: " + error.Message());
  }
  sessions_ =
      std::make_unique<TWebSessionList>(SessionTimeoutOf(*controller_), controller_->MaxSessions);
  // The controller only borrows this pointer. sessions_ is declared after controller_ and so is
  // destroyed before it.
  controller_->sessions_ = sessions_.get();
}

TWebServer::~TWebServer() {
  Stop();
}

void TWebServer::Run() {
  pool_ = std::make_unique<TWebThreadPool>(controller_->ThreadPoolSize);
  sessions_->StartExpiry();
}

// The flag goes first, so health checks report 503 while queued requests finish. The sessions are
// cleared only after the pool has stopped, when no request thread can still be using one. pool_ is
// null if Run() was never called, and the destructor calls this again after an explicit stop.
void TWebServer::Stop() {
  stopping_ = true;
  if (pool_) pool_->Stop();
  sessions_->Clear();
}

// Returns false before Run() as well, since there is no pool yet.
bool TWebServer::Post(std::function<void()> task) {
  return pool_ && pool_->Post(std::move(task));
}

// Exceptions from decoding, the OnBeforeDispatch handler and Dispatch all end here: EWebBadRequest
// becomes 400, any other std::exception 500. Both answers go through TextAnswer, so nothing half
// built before the throw is sent with them.
void TWebServer::Serve(TWebRequestData data, TWebResponse& response) {
  const std::string& charset = controller_->CharSet;
  try {
    TWebRequest request(std::move(data), charset);
    if (request.PathInfo() == kHealthPath) {
      AnswerHealth(request, response);
      return;
    }
    // With no address configured the test fails and the path goes on to OnBeforeDispatch, then to
    // the 404 in Dispatch.
    if (!metricsAddresses_.Empty() && request.PathInfo() == kMetricsPath) {
      AnswerMetrics(request, response);
      return;
    }
    bool handled = false;
    if (controller_->OnBeforeDispatch) {
      controller_->OnBeforeDispatch(*controller_, request, response, handled);
    }
    if (!handled) Dispatch(request, response);
  } catch (const EWebBadRequest& error) {
    TextAnswer(response, 400, std::string("Bad Request: ") + error.what(), charset);
  } catch (const std::exception& error) {
    TextAnswer(response, 500, error.what(), charset);
  }
}

// A cap of 0 means no limit. The result holds only for the moment it is read, since other threads
// may start or end sessions right after; the binding decision is the one CreateSession makes.
bool TWebServer::AcceptsSessions() const {
  if (stopping_) return false;
  const int cap = controller_->MaxSessions;
  return cap == 0 || sessions_->Count() < cap;
}

void TWebServer::AnswerHealth(const TWebRequest& request, TWebResponse& response) {
  if (request.Method() != "GET" && request.Method() != "HEAD") {
    TextAnswer(response, 405, "Method Not Allowed", controller_->CharSet);
    response.AddHeader("Allow", "GET, HEAD");
    return;
  }
  if (AcceptsSessions()) {
    TextAnswer(response, 200, "OK", controller_->CharSet);
  } else {
    TextAnswer(response, 503, stopping_ ? "Stopping" : "At the session cap", controller_->CharSet);
  }
  response.AddHeader("Cache-Control", "no-store");
}

void TWebServer::AnswerMetrics(const TWebRequest& request, TWebResponse& response) {
  // The address is tested before the method, so an unlisted client gets 403 whatever it sends.
  if (!metricsAddresses_.Contains(request.RemoteAddr())) {
    TextAnswer(response, 403, "Forbidden", controller_->CharSet);
    return;
  }
  if (request.Method() != "GET" && request.Method() != "HEAD") {
    TextAnswer(response, 405, "Method Not Allowed", controller_->CharSet);
    response.AddHeader("Allow", "GET, HEAD");
    return;
  }
  // The figures that are read rather than counted are read as the scrape asks.
  figures_.LiveSessions.Set(sessions_->Count());
  const int64_t resident = ResidentMemoryBytes();
  // When the memory cannot be read (-1), the gauge keeps its last value instead of showing a
  // negative size.
  if (resident >= 0) figures_.ResidentBytes.Set(static_cast<double>(resident));
  response.Clear();
  response.SetContentType(TWebMetrics::kContentType);
  response.AddHeader("Cache-Control", "no-store");
  response.SetResponseText(Metrics().Text());
}

void TWebServer::Dispatch(TWebRequest& request, TWebResponse& response) {
  const std::string& path = request.PathInfo();
  static const std::string kFiles = "/files/";
  if (path == "/") {
    ServeApplication(request, response);
  } else if (path.compare(0, kFiles.size(), kFiles) == 0) {
    ServeFile(path.substr(kFiles.size()), request, response);
  } else {
    TextAnswer(response, 404, "Not Found", controller_->CharSet);
  }
}

void TWebServer::ServeApplication(TWebRequest& request, TWebResponse& response) {
  const std::string& method = request.Method();
  if (method != "GET" && method != "HEAD" && method != "POST") {
    TextAnswer(response, 405, "Method Not Allowed", controller_->CharSet);
    response.AddHeader("Allow", "GET, HEAD, POST");
    return;
  }
  // HEAD is settled before the session id is read, so a probe cannot start a session or wait for
  // one.
  if (method == "HEAD") {
    AnswerPageHead(response);
    return;
  }
  const std::string id = request.FieldValue("WEB_SessionID");
  if (id.empty()) {
    StartSession(response);
    return;
  }
  // The lock lives until this method returns, so the back-button handler and the rendering both
  // run under it.
  const TLockedSession locked =
      sessions_->LockSession(id, std::chrono::milliseconds(controller_->SessionLockWaitMs));
  // A busy session still exists, so its browser is asked to retry and is not told that the session
  // has ended.
  if (locked.State() == TSessionLockState::Busy) {
    AnswerSessionBusy(response, std::chrono::milliseconds(controller_->SessionLockWaitMs));
    return;
  }
  if (!locked) {
    SessionEnded(response);
    return;
  }
  TWebApplication* const session = locked.Get();
  // Declared after locked, so it is undone first: the thread forgets the session before the lock
  // is released.
  TCurrentSession current(session);
  int submitted = 0;
  const bool hasTrack = ParseInt(request.FieldValue("WEB_TrackID"), submitted);
  // A page older than the session's current one was submitted, as happens after the browser's Back
  // button. If TrackID() is 5, a submitted 4 enters this branch and a 5 does not. A missing or
  // malformed WEB_TrackID skips the check.
  if (controller_->HistoryEnabled && hasTrack && submitted < session->TrackID()) {
    bool handled = false;
    bool execute = true;
    std::string formName = request.FieldValue("WEB_FormName");
    if (formName.empty() && session->ActiveForm() != nullptr) {
      formName = session->ActiveForm()->ClassName();
    }
    if (controller_->OnBackButton) {
      controller_->OnBackButton(submitted, session->TrackID(), formName, handled, execute);
    }
    // Whether handled or not, the page has no controls whose events could run: what the
    // browser gets is the session's current page again, unless the session was ended.
  }
  // Tested after OnBackButton, because that handler may have ended the session.
  if (session->Terminated()) {
    if (!session->RedirectURL().empty()) {
      response.SendRedirect(session->RedirectURL());
    } else {
      SessionEnded(response);
    }
    return;
  }
  RenderPage(*session, response, "");
}

void TWebServer::AnswerPageHead(TWebResponse& response) {
  // The fields a page answer has, and no body: the length of a page is only known by making
  // it, and making it needs a session.
  response.Clear();
  response.SetContentType(HtmlContentType(controller_->CharSet));
  response.AddHeader("Cache-Control", "no-store");
}

void TWebServer::StartSession(TWebResponse& response) {
  // Taken before CreateSession, so the measured time includes making the session. The timer object
  // itself is built only after the refusal check, which keeps refused starts out of the histogram.
  const auto started = std::chrono::steady_clock::now();
  const TLockedSession locked = sessions_->CreateSession();
  if (!locked) {
    figures_.RefusedSessions.Add();
    TextAnswer(response, 503, "Too many readers at the moment; please try again in a minute.",
               controller_->CharSet);
    response.AddHeader("Retry-After", "60");
    return;
  }
  figures_.StartedSessions.Add();
  const TTimedScope timed(figures_.SessionStartSeconds, started);
  TWebApplication* const session = locked.Get();
  TCurrentSession current(session);
  // The handler gets a local copy, so mainForm_, which all request threads share, is not changed
  // by one session's start.
  const TWebFormClass* mainForm = mainForm_;
  std::string alert;
  if (controller_->OnNewSession) {
    try {
      controller_->OnNewSession(*session, mainForm);
    } catch (const std::exception& error) {
      // A failing OnNewSession does not stop the start: the main form is still created, and the
      // message travels to RenderPage to be shown with it.
      alert = error.what();
    }
  }
  if (session->Terminated()) {
    if (!session->RedirectURL().empty()) {
      response.SendRedirect(session->RedirectURL());
    } else {
      SessionEnded(response);
    }
    return;
  }
  // Leaves through Serve, which answers 500; the timer still records this start while the stack
  // unwinds.
  if (mainForm == nullptr) throw Exception("No main form is registered");
  session->SetActiveForm(mainForm->Create(*session));
  RenderPage(*session, response, alert);
}

void TWebServer::RenderPage(TWebApplication& session, TWebResponse& response,
                            const std::string& alert) {
  TWebPageContext context;
  context.SessionId = session.SessionId();
  // Each rendering takes a new number, even one that then fails, which is what lets
  // ServeApplication recognise an older page.
  context.TrackID = session.NextTrackID();
  context.CharSet = controller_->CharSet;
  context.AppName = controller_->AppName;
  context.TemplateDir = controller_->ModuleDirectory() + "templates/";
  std::string page;
  std::string message = alert;
  try {
    // Thrown inside the try so that a session without a form gets the error page below.
    if (session.ActiveForm() == nullptr) throw Exception("The session has no form to show");
    page = RenderForm(*session.ActiveForm(), context, templates_);
  } catch (const std::exception& error) {
    // Replaces an alert passed in by StartSession, so only the rendering error is shown.
    message = error.what();
    page = "<!DOCTYPE html><html><head><meta charset=\"" + HtmlEscape(context.CharSet) +
           "\"><title>" + HtmlEscape(context.AppName) + "</title></head><body><p>" +
           HtmlEscape(message) + "</p></body></html>";
    response.SetStatusCode(500);
  }
  if (!message.empty() && controller_->ExceptionDisplayMode == TWebShowMessageMode::smAlert) {
    // The last closing body tag is used, so the script runs after the page's content; a page
    // without that tag gets the script at its end.
    const size_t bodyEnd = page.rfind("</body>");
    page.insert(bodyEnd == std::string::npos ? page.size() : bodyEnd, AlertScript(message));
  }
  // The response is not cleared here, as that would undo the 500 set above.
  response.SetContentType(HtmlContentType(controller_->CharSet));
  response.AddHeader("Cache-Control", "no-store");
  response.SetResponseText(std::move(page));
}

// The link leads to "/" without a WEB_SessionID, so following it starts a new session.
void TWebServer::SessionEnded(TWebResponse& response) {
  response.Clear();
  response.SetStatusCode(404);
  response.AddHeader("Cache-Control", "no-store");
  response.SetResponseText(
      "<!DOCTYPE html><html><head><meta charset=\"" + HtmlEscape(controller_->CharSet) +
      "\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
      HtmlEscape(controller_->AppName) + "</title></head><body><p>This session has ended.</p>" +
      "<p><a href=\"/\">Start again</a></p></body></html>");
}

void TWebServer::ServeFile(const std::string& relative, const TWebRequest& request,
                           TWebResponse& response) {
  if (request.Method() != "GET" && request.Method() != "HEAD") {
    TextAnswer(response, 405, "Method Not Allowed", controller_->CharSet);
    response.AddHeader("Allow", "GET, HEAD");
    return;
  }
  // Validators, conditional requests, byte ranges and caching are the file server's.
  if (!files_.Serve(relative, request, response)) {
    TextAnswer(response, 404, "Not Found", controller_->CharSet);
  }
}

}  // namespace kelvane
