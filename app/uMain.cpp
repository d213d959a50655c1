#include "app/uMain.h"

#include "app/BookTable.h"
#include "engine/support/Locale.h"

namespace kelvane {

namespace {

// The tags of the main page's template that tell its script the book's word rules, so that
// it marks the words a search matched and tells a search of only stop words:
//   {%BookStopWords%}  the stop words, upper case, separated by blanks
//   {%BookWordChars%}  256 digits, one per byte: 2 a word character, 1 a word separator,
//                      0 a character dropped from the word it is in
//   {%BookUpperCase%}  512 hexadecimal digits, two per byte: the byte's capital under the
//                      book table's language (0)
bool BookTemplateTag(const std::string& tag, std::string& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  value.clear();
  if (tag == "BookStopWords") {
    for (const std::string& word : BookStopWords()) value += (value.empty() ? "" : " ") + word;
  } else if (tag == "BookWordChars") {
    value.assign(256, '0');
    for (const char c : BookIncludeChars()) value[static_cast<unsigned char>(c)] = '2';
    for (const char c : BookSpaceChars()) value[static_cast<unsigned char>(c)] = '1';
  } else if (tag == "BookUpperCase") {
    for (int c = 0; c < 256; ++c) {
      const uint8_t upper = vellum::UpperLocaleChar(0, 0, static_cast<uint8_t>(c));
      value += kHex[upper >> 4];
      value += kHex[upper & 15];
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

TWebMainForm::TWebMainForm(TWebApplication& application) : TWebAppForm(application) {
  WebTemplateProcessorHTML1.Name = "WebTemplateProcessorHTML1";
  WebTemplateProcessorHTML1.TagType = TWebTagType::ttFramework;
  WebTemplateProcessorHTML1.RenderStyles = true;
  WebTemplateProcessorHTML1.OnTag = BookTemplateTag;
  LayoutMgr = &WebTemplateProcessorHTML1;
  Width = 555;
  Height = 400;
  RenderInvisibleControls = false;
  ConnectionMode = TWebConnectionMode::cmAny;
  SupportedBrowsers = brIE | brSafari | brGecko | brOpera;
  AllowPageAccess = true;
  BrowserSecurityCheck = true;
  Background.Fixed = false;
  HandleTabs = false;
  LeftToRight = true;
  LockUntilLoaded = true;
  LockOnSubmit = true;
  ShowHint = true;
  XPTheme = true;
}

void uMainInitialize() {
  RegisterMainForm(&FormClassOf<TWebMainForm>());
}

void uMainFinalize() {
  RegisterMainForm(nullptr);
}

}  // namespace kelvane
