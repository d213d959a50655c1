// TWebAppForm, TWebTemplateProcessorHTML, TWebTemplateCache: forms and the HTML templates
// they are rendered from.
//
// A form belongs to one session (TWebApplication owns it). A form whose LayoutMgr is an HTML
// template processor is rendered from the file templates/<form class name>.html in the module
// folder (or the processor's Templates.Default name); the framework fills these tags, each
// HTML-escaped:
//   {%SessionID%}  the session id        {%TrackID%}   the page's sequence number
//   {%AppURL%}     the application's URL {%FilesURL%}  the URL of the files/ tree
//   {%FormName%}   the form's class name {%CharSet%}   the page encoding
//   {%AppName%}    the application name
//   {%FrameworkFields%}  the hidden inputs WEB_SessionID, WEB_TrackID and WEB_FormName
// A tag the framework does not fill goes to the processor's OnTag handler, when it has one,
// whose text is HTML-escaped in the same way; any other {%...%} text is left as it is.
// Thread use: a form is used by its session's lock holder; the template cache is shared and
//   guarded by its own mutex.
// Invariants:
//   1. Template files are UTF-8; a rendered page is in the page encoding ('?' where a
//      character cannot be represented).
//   2. A template is read again when its file's size or modification time changes.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelvane {

class TWebApplication;
class TWebAppForm;

enum class TWebTagType { ttFramework, ttBorland };
enum class TWebConnectionMode { cmAny, cmSecure, cmInsecure };

// Browsers, as a bit set.
enum TWebBrowser : unsigned {
  brIE = 1,
  brGecko = 2,
  brSafari = 4,
  brOpera = 8,
  brChrome = 16,
};

class TWebTemplateProcessorHTML {
 public:
  std::string Name;
  TWebTagType TagType = TWebTagType::ttFramework;
  bool RenderStyles = true;
  struct {
    std::string Default;  // template file name; empty: <form class name>.html
  } Templates;
  // Fills a tag that is none of the framework's: sets `value` (text in the page encoding,
  // HTML-escaped by the framework) and returns true, or returns false to leave the tag as it
  // is. Called on the rendering thread; must not raise.
  std::function<bool(const std::string& tag, std::string& value)> OnTag;
};

// What the framework knows when it renders a page.
struct TWebPageContext {
  std::string SessionId;
  int TrackID = 0;
  std::string AppURL = "/";
  std::string FilesURL = "/files/";
  std::string CharSet;
  std::string AppName;
  std::string TemplateDir;  // ends with '/'
};

// A form class as the framework registers and creates it.
struct TWebFormClass {
  const char* ClassName;
  std::unique_ptr<TWebAppForm> (*Create)(TWebApplication& application);
};

template <class Form>
const TWebFormClass& FormClassOf() {
  static const TWebFormClass formClass{
      Form::kClassName, [](TWebApplication& application) -> std::unique_ptr<TWebAppForm> {
        return std::make_unique<Form>(application);
      }};
  return formClass;
}

class TWebAppForm {
 public:
  explicit TWebAppForm(TWebApplication& application) : application_(application) {}
  virtual ~TWebAppForm() = default;
  TWebAppForm(const TWebAppForm&) = delete;
  TWebAppForm& operator=(const TWebAppForm&) = delete;

  virtual const char* ClassName() const = 0;
  TWebApplication& WebApplication() const { return application_; }

  TWebTemplateProcessorHTML* LayoutMgr = nullptr;  // not owned; usually a member of the form
  std::string Title;
  int Width = 0;
  int Height = 0;
  bool RenderInvisibleControls = false;
  TWebConnectionMode ConnectionMode = TWebConnectionMode::cmAny;
  unsigned SupportedBrowsers = brIE | brGecko | brSafari | brOpera;
  bool AllowPageAccess = true;
  bool BrowserSecurityCheck = true;
  struct {
    bool Fixed = false;
  } Background;
  bool HandleTabs = false;
  bool LeftToRight = true;
  bool LockUntilLoaded = true;
  bool LockOnSubmit = true;
  bool ShowHint = true;
  bool XPTheme = true;

 private:
  TWebApplication& application_;
};

class TWebTemplateCache {
 public:
  // The template's text in `encoding`. Throws kelvane::Exception when it cannot be read.
  std::string Load(const std::string& path, const std::string& encoding);

 private:
  struct Entry {
    int64_t size = -1;
    timespec modified{};
    std::string text;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The page of `form`. Throws kelvane::Exception when its template cannot be read.
std::string RenderForm(const TWebAppForm& form, const TWebPageContext& context,
                       TWebTemplateCache& templates);

// Fills the framework's tags of a template text, and the others through `onTag` when given.
std::string FillTemplateTags(
    const std::string& text, const TWebPageContext& context, const std::string& formName,
    const std::function<bool(const std::string& tag, std::string& value)>* onTag = nullptr);

}  // namespace kelvane
