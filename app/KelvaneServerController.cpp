#include "app/KelvaneServerController.h"

#include <cstdio>

#include "app/BuildLog.h"
#include "app/GuideMetrics.h"
#include "app/RankIndex.h"
#include "app/SearchDispatch.h"
#include "app/SessionCap.h"
#include "app/UserSessionUnit.h"
#include "platform/web/WebIsapi.h"

namespace kelvane {

TWebServerController::TWebServerController() {
  AppName = "MyApp";
  Description = "My Web Application";
  AuthBeforeNewSession = false;
  AllowSubFolders = true;
  CacheExpiry = 120;
  ComInitialization = TComInitialization::ciNone;
  Compression.Enabled = false;
  Compression.Level = 6;
  DebugHTML = false;
  Log = TWebLogOption::loNone;
  EnableImageToolbar = false;
  ExceptionDisplayMode = TWebShowMessageMode::smAlert;
  ExecCmd = "EXEC";
  HistoryEnabled = true;
  InternalFilesDir = "Files";
  InternalFilesURL = "/KelvaneGuide/Files";
  Browser32Behaviour.Netscape4As32 = true;
  Browser32Behaviour.Netscape6As32 = true;
  Browser32Behaviour.IExplorer4As32 = true;
  PageTransitions = false;
  Port = 0;
  ReEntryOptions.AutoCreateSession = false;
  RestrictIPs = false;
  RestrictSubnet = false;
  RedirectMsgDelay = 0;
  ServerResizeTimeout = 0;
  SessionTrackingMethod = TSessionTrackingMethod::tmURL;
  ShowResyncWarning = true;
  ShowLoadingAnimation = true;
  SessionTimeout = 10;
  SupportedBrowsers = brOpera | brIE | brSafari | brGecko;
  SpecialDeviceSupport = brsIpod | brsIphone;
  SSLOptions.NonSSLRequest = TNonSSLRequest::nsAccept;
  SSLOptions.Port = 0;
  SSLOptions.SSLVersion = TSSLVersion::sslv3;
  ThreadPoolSize = 32;
  UnknownBrowserAction = TUnknownBrowserAction::ubReject;
  Version = "9.0.42";

  settings_ = LoadModuleSettings(ModuleDirectory() + "KelvaneGuide.conf");
  CharSet = settings_.BookEncoding;
  SessionTimeout = settings_.SessionTimeout;
  SessionTimeoutSeconds = settings_.SessionTimeoutSeconds;
  SessionLockWaitMs = settings_.SessionLockWaitMs;
  MetricsAddresses = settings_.MetricsAddresses;
  RegisterGuideMetrics();
  if (settings_.SharedBookImage) {
    shelf_ = std::make_unique<TBookShelf>(
        ModuleDirectory(), CharSet,
        [this](const std::string& reason) {
          CountImageBuildFailure();
          // Without an image sessions load the book themselves, and each gets the answer it
          // gets so; with one, the change's line says that it is kept.
          if (!shelf_->HasImage()) AppendStartupError(BuildFailureLine(reason));
        },
        [](const TBookImage& image) {
          // An image made in place counts as one made (its pages and bytes are the figures'
          // now); its line is the change's.
          CountImageBuild(image);
          if (!image.Updated())
            std::fprintf(stderr, "%s\n",
                         BuildEndLine(image.Pages(), image.Bytes(), image.BuildTime()).c_str());
        });
    shelf_->SetChangeLog([](const TBookChange& change) {
      const std::string line = BookChangeLine(change);
      std::fprintf(stderr, "%s\n", line.c_str());
      if (change.result == TBookChange::TResult::kFailed && change.kept) AppendStartupError(line);
    });
    shelf_->SetProgressLog(TBuildProgressLog(
        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }));
    // The first image is built beside the host's start, so a large book does not hold back
    // the host's listening; sessions that start meanwhile wait for it, and for no later one.
    shelf_->Start(/*background=*/true);
  }
  // Without a setting, as many sessions as a quarter of the machine's memory holds books for:
  // one shared image and a clone per session, or a whole book per session without an image.
  if (settings_.MaxSessions >= 0) {
    MaxSessions = settings_.MaxSessions;
  } else if (const std::shared_ptr<const TBookImage> image = shelf_ ? shelf_->Serving() : nullptr) {
    const uint64_t rankBytes = image->RankIndex() ? image->RankIndex()->MemoryBytes() : 0;
    MaxSessions = DefaultMaxSessions(CloneSessionBytes(*image), PhysicalMemoryBytes(),
                                     static_cast<uint64_t>(image->Bytes()) + rankBytes);
  } else {
    MaxSessions = DefaultMaxSessions(SessionBookBytes(ModuleDirectory() + "files/book/txt"),
                                     PhysicalMemoryBytes());
  }

  OnCreate = [this](TWebServerControllerBase& Sender) { WebServerControllerBaseCreate(Sender); };
  OnNewSession = [this](TWebApplication& ASession, const TWebFormClass*& VMainForm) {
    WebServerControllerBaseNewSession(ASession, VMainForm);
  };
  OnBeforeDispatch = [this](TWebServerControllerBase& Sender, TWebRequest& Request,
                            TWebResponse& Response, bool& Handled) {
    WebServerControllerBaseBeforeDispatch(Sender, Request, Response, Handled);
  };
  OnBackButton = [this](int ASubmittedSequence, int ACurrentSequence, const std::string& AFormName,
                        bool& VHandled, bool& VExecute) {
    WebServerControllerBaseBackButton(ASubmittedSequence, ACurrentSequence, AFormName, VHandled,
                                      VExecute);
  };
}

void TWebServerController::WebServerControllerBaseCreate(TWebServerControllerBase& /*Sender*/) {
  // The framework writes nothing into its cache folder, so the designed value is kept as it is.
  CacheDir = "d:\\temp\\gbcache";
}

void TWebServerController::WebServerControllerBaseNewSession(TWebApplication& ASession,
                                                             const TWebFormClass*& /*VMainForm*/) {
  // The session keeps the registered main form. Its module is stored before the book is
  // loaded, so a failing load still leaves the session its (partly filled) book to free.
  std::unique_ptr<TWebUserSession> module = TComponent::CreateUnowned<TWebUserSession>();
  TWebUserSession& userSession = *module;
  ASession.SetUserData(std::move(module));
  userSession.BookPath = ModuleDirectory();
  userSession.BookEncoding = CharSet;
  // The image served now: a session start never waits for a new one being built.
  const std::shared_ptr<const TBookImage> image = shelf_ ? shelf_->Serving() : nullptr;
  if (image && userSession.LoadBookFromImage(ASession.SessionId(), *image)) return;
  userSession.LoadBook(ASession.SessionId());
}

void TWebServerController::WebServerControllerBaseBeforeDispatch(TWebServerControllerBase& Sender,
                                                                 TWebRequest& Request,
                                                                 TWebResponse& Response,
                                                                 bool& Handled) {
  DispatchSearchRequest(Sender.Sessions(), Request, Response, Handled,
                        std::chrono::milliseconds(Sender.SessionLockWaitMs));
}

void TWebServerController::WebServerControllerBaseBackButton(int /*ASubmittedSequence*/,
                                                             int /*ACurrentSequence*/,
                                                             const std::string& /*AFormName*/,
                                                             bool& VHandled, bool& VExecute) {
  if (TWebApplication* session = WebApplication()) {
    session->TerminateAndRedirect(settings_.GuidesHomeURL);
  }
  VHandled = true;
  VExecute = false;
}

void KelvaneServerControllerInitialize() {
  RegisterServerController(&ServerControllerClassOf<TWebServerController>());
}

void KelvaneServerControllerFinalize() {
  RegisterServerController(nullptr);
}

}  // namespace kelvane
