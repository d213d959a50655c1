// TWebServer: the framework's server object. It owns the server controller, the browser
// sessions, the request threads and the file server, and answers every request.
//
// Made by the ISAPI glue at module start and freed at module stop. Serve() runs on the
// request threads, many at a time.
//
//   a request:  decode (400 if it cannot be) -> OnBeforeDispatch -- Handled --> sent as left
//                 \-> "/"        GET/POST: no WEB_SessionID -> new session, OnNewSession,
//                 |              main page; a live session -> back-button check, its page;
//                 |              an unknown one -> "session ended" page (404)
//                 |              HEAD: the page's header fields only; no session is made,
//                 |              looked up or touched (a balancer's probe)
//                 \-> "/files/"  the module folder's files/ tree (404 for anything refused)
//                 \-> else       404
//   A page request whose session another request holds waits up to SessionLockWaitMs, then
//   gets 503 with Retry-After (AnswerSessionBusy) and leaves the session to the one holding it.
//   "/healthz" is answered before OnBeforeDispatch and touches no session: 200 while a new
//   session would be made, 503 at the session cap or once Stop() has begun (a balancer's
//   health check).
//   "/metrics", when the controller's MetricsAddresses names any address, is answered before
//   OnBeforeDispatch too and touches no session: the figures of Metrics() for a GET or HEAD
//   from a listed address, 403 for any other address; without the setting it is a path like
//   any other.
// Invariants:
//   1. A session is locked for the whole of a page request, so requests of one session take
//      turns; OnBeforeDispatch runs before any session is locked.
//   2. A page whose making raised shows the message in a script alert (smAlert); the session
//      stays.
//   3. After Stop() no request runs and every session is freed.
//   4. No page request waits longer than SessionLockWaitMs for its session.
//   5. Every session start is counted once in Metrics(): started (with its time, from the
//      session's making to its page) or refused at the cap.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/web/AddressList.h"
#include "platform/web/ServerController.h"
#include "platform/web/WebFileServer.h"
#include "platform/web/WebForm.h"
#include "platform/web/WebMetrics.h"
#include "platform/web/WebRequest.h"
#include "platform/web/WebSession.h"
#include "platform/web/WebThreadPool.h"

namespace kelvane {

class TWebServer {
 public:
  // Checks the controller's settings; throws kelvane::Exception when one is out of range.
  TWebServer(std::unique_ptr<TWebServerControllerBase> controller, const TWebFormClass* mainForm);
  ~TWebServer();
  TWebServer(const TWebServer&) = delete;
  TWebServer& operator=(const TWebServer&) = delete;

  // Starts the request threads and session expiry.
  void Run();
  // Runs what is queued, stops the threads and frees every session.
  void Stop();

  // Queues a task on a request thread; false once stopping.
  bool Post(std::function<void()> task);

  // The path a balancer's health check asks for.
  static constexpr const char* kHealthPath = "/healthz";
  // The path a monitoring system's scrape asks for (when MetricsAddresses is set).
  static constexpr const char* kMetricsPath = "/metrics";

  // Whether a new browser session would be made now: not stopping and below the cap.
  bool AcceptsSessions() const;

  // Answers one request into `response`. Never throws.
  void Serve(TWebRequestData data, TWebResponse& response);

  TWebServerControllerBase& Controller() { return *controller_; }
  TWebSessionList& Sessions() { return *sessions_; }
  const std::string& CharSet() const { return controller_->CharSet; }

 private:
  void AnswerHealth(const TWebRequest& request, TWebResponse& response);
  void AnswerMetrics(const TWebRequest& request, TWebResponse& response);
  void Dispatch(TWebRequest& request, TWebResponse& response);
  void ServeApplication(TWebRequest& request, TWebResponse& response);
  void StartSession(TWebResponse& response);
  void AnswerPageHead(TWebResponse& response);
  void ServeFile(const std::string& relative, const TWebRequest& request, TWebResponse& response);
  void RenderPage(TWebApplication& session, TWebResponse& response, const std::string& alert);
  void SessionEnded(TWebResponse& response);

  std::unique_ptr<TWebServerControllerBase> controller_;
  const TWebFormClass* mainForm_;
  std::unique_ptr<TWebSessionList> sessions_;
  std::unique_ptr<TWebThreadPool> pool_;
  TWebFileServer files_;
  TWebTemplateCache templates_;
  TAddressList metricsAddresses_;
  // The framework's own figures in Metrics().
  struct TFigures {
    TMetricGauge& LiveSessions;
    TMetricCounter& StartedSessions;
    TMetricCounter& RefusedSessions;
    TMetricHistogram& SessionStartSeconds;
    TMetricGauge& ResidentBytes;
  };
  TFigures figures_;
  std::atomic<bool> stopping_{false};
};

// The script that shows `message` in an alert box.
std::string AlertScript(const std::string& message);

inline constexpr const char* kSessionBusyAnswer =
    "This page is still busy with an earlier request; please try again in a moment.";

// The answer to a request whose session another request held past `wait`: 503, Retry-After
// (the wait in whole seconds, at least 1), no caching and a short page of kSessionBusyAnswer
// in the response's page encoding.
void AnswerSessionBusy(TWebResponse& response, std::chrono::milliseconds wait);

}  // namespace kelvane
