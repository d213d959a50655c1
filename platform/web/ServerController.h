// TWebServerControllerBase: the application's server controller, its settings and events,
// and the registration of the controller and main form classes.
//
// One controller per module, created by the framework at start from the registered class and
// freed at stop. Its settings are written while it is created (the application's constructor
// and OnCreate) and only read afterwards. Its events are called by the framework on request
// threads, many at a time; a handler guards whatever it shares.
// Settings that this framework keeps but does not act on are marked "kept" below: the HTTP
// host does compression, ports and TLS, and no browser is told apart from another.
// Invariants:
//   1. ModuleDirectory() is the folder of the loaded module file and ends with '/'.
//   2. Every setting starts with the value the application is designed with.
//   3. Sessions() is valid from OnCreate until the framework stops.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/web/WebForm.h"
#include "platform/web/WebRequest.h"
#include "platform/web/WebSession.h"

namespace kelvane {

enum class TComInitialization { ciNone, ciNormal, ciMultiThreaded };
enum class TWebLogOption { loNone, loFile };
enum class TWebShowMessageMode { smAlert, smNewWindow, smSameWindow, smSameWindowFrame };
enum class TSessionTrackingMethod { tmURL, tmHidden, tmCookie };
enum class TNonSSLRequest { nsAccept, nsRedirect, nsBlock };
enum class TSSLVersion { sslv2, sslv3, sslTLSv1, sslTLSv1_2 };
enum class TUnknownBrowserAction { ubReject, ubContinue };
enum TSpecialDevice : unsigned { brsIpod = 1, brsIphone = 2, brsIpad = 4, brsAndroid = 8 };

class TWebServerControllerBase;

// Events; parameters named V... are out parameters.
using TOnCreateEvent = std::function<void(TWebServerControllerBase& Sender)>;
using TOnNewSessionEvent =
    std::function<void(TWebApplication& ASession, const TWebFormClass*& VMainForm)>;
using TOnBeforeDispatchEvent = std::function<void(
    TWebServerControllerBase& Sender, TWebRequest& Request, TWebResponse& Response, bool& Handled)>;
using TOnBackButtonEvent =
    std::function<void(int ASubmittedSequence, int ACurrentSequence, const std::string& AFormName,
                       bool& VHandled, bool& VExecute)>;

class TWebServerControllerBase {
 public:
  TWebServerControllerBase();
  virtual ~TWebServerControllerBase() = default;
  TWebServerControllerBase(const TWebServerControllerBase&) = delete;
  TWebServerControllerBase& operator=(const TWebServerControllerBase&) = delete;

  // --- events
  TOnCreateEvent OnCreate;
  TOnNewSessionEvent OnNewSession;
  TOnBeforeDispatchEvent OnBeforeDispatch;
  TOnBackButtonEvent OnBackButton;

  // --- settings the framework acts on
  std::string AppName = "MyApp";
  std::string Description = "My Web Application";
  std::string CacheDir;  // written by the application; the framework stores nothing there
  TWebShowMessageMode ExceptionDisplayMode = TWebShowMessageMode::smAlert;
  TWebLogOption Log = TWebLogOption::loNone;  // the framework keeps no log
  bool HistoryEnabled = true;     // pages carry sequence numbers; an older one is a back-button
  int SessionTimeout = 10;        // minutes without a request, 0 to 600; 0: sessions never expire
  int SessionTimeoutSeconds = 0;  // when above 0, used in place of SessionTimeout
  int ThreadPoolSize = 32;        // request threads
  int MaxSessions = 10000;        // live sessions at most (0: no cap); a new one past it gets 503
  // Milliseconds a request waits for its session while another request of it runs, 0 to
  // 600,000 (0: not at all); past it the request gets 503 with Retry-After.
  int SessionLockWaitMs = static_cast<int>(kDefaultSessionLockWait.count());
  TSessionTrackingMethod SessionTrackingMethod = TSessionTrackingMethod::tmURL;
  std::string CharSet = "windows-1252";  // the page encoding of every page and answer
  // The client addresses and networks that may read /metrics, separated by commas or blanks
  // (platform/web/AddressList.h); empty: the path is not the framework's and goes to the
  // application like any other.
  std::string MetricsAddresses;

  // --- kept
  bool AuthBeforeNewSession = false;
  bool AllowSubFolders = true;
  int CacheExpiry = 120;
  TComInitialization ComInitialization = TComInitialization::ciNone;
  struct {
    bool Enabled = false;
    int Level = 6;
  } Compression;
  bool DebugHTML = false;
  bool EnableImageToolbar = false;
  std::string ExecCmd = "EXEC";
  std::string InternalFilesDir = "Files";
  std::string InternalFilesURL = "/KelvaneGuide/Files";
  struct {
    bool Netscape4As32 = true;
    bool Netscape6As32 = true;
    bool IExplorer4As32 = true;
  } Browser32Behaviour;
  bool PageTransitions = false;
  int Port = 0;
  struct {
    bool AutoCreateSession = false;
  } ReEntryOptions;
  bool RestrictIPs = false;
  bool RestrictSubnet = false;
  int RedirectMsgDelay = 0;
  int ServerResizeTimeout = 0;
  bool ShowResyncWarning = true;
  bool ShowLoadingAnimation = true;
  unsigned SupportedBrowsers = brOpera | brIE | brSafari | brGecko;
  unsigned SpecialDeviceSupport = brsIpod | brsIphone;
  struct {
    TNonSSLRequest NonSSLRequest = TNonSSLRequest::nsAccept;
    int Port = 0;
    TSSLVersion SSLVersion = TSSLVersion::sslv3;
  } SSLOptions;
  TUnknownBrowserAction UnknownBrowserAction = TUnknownBrowserAction::ubReject;
  std::string Version = "9.0.42";

  // The folder of the module file, ending with '/'.
  const std::string& ModuleDirectory() const { return moduleDirectory_; }
  // The module file's name without folder ("KelvaneGuide.so").
  const std::string& ModuleFileName() const { return moduleFileName_; }

  // The browser sessions. Requires: the framework is running.
  TWebSessionList& Sessions() const;

 private:
  friend class TWebServer;
  std::string moduleDirectory_;
  std::string moduleFileName_;
  TWebSessionList* sessions_ = nullptr;
};

// The session whose request the calling thread is serving (set around OnNewSession,
// OnBackButton and page rendering), or nullptr.
TWebApplication* WebApplication();

// A controller class as the framework registers and creates it.
struct TWebServerControllerClass {
  const char* ClassName;
  std::unique_ptr<TWebServerControllerBase> (*Create)();
};

template <class Controller>
const TWebServerControllerClass& ServerControllerClassOf() {
  static const TWebServerControllerClass controllerClass{
      Controller::kClassName,
      []() -> std::unique_ptr<TWebServerControllerBase> { return std::make_unique<Controller>(); }};
  return controllerClass;
}

// Registration at module start; nullptr withdraws it at module stop.
void RegisterServerController(const TWebServerControllerClass* controllerClass);
void RegisterMainForm(const TWebFormClass* formClass);
const TWebServerControllerClass* RegisteredServerController();
const TWebFormClass* RegisteredMainForm();

// The folder (with '/') and file name of the shared library that holds this code.
void LocateModule(std::string& directory, std::string& fileName);

}  // namespace kelvane
