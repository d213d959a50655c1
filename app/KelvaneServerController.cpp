#include "app/KelvaneServerController.h"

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
  MaxSessions = settings_.MaxSessions;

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

void TWebServerController::WebServerControllerBaseNewSession(TWebApplication& /*ASession*/,
                                                             const TWebFormClass*& /*VMainForm*/) {
  // The session keeps the registered main form. The session's user data module (its own copy
  // of the book) is made here once the user session unit exists.
}

void TWebServerController::WebServerControllerBaseBeforeDispatch(
    TWebServerControllerBase& /*Sender*/, TWebRequest& /*Request*/, TWebResponse& /*Response*/,
    bool& /*Handled*/) {
  // Search requests are recognised here once the search unit exists; until then every request
  // goes on to the framework.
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
