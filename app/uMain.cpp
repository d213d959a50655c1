#include "app/uMain.h"

namespace kelvane {

TWebMainForm::TWebMainForm(TWebApplication& application) : TWebAppForm(application) {
  WebTemplateProcessorHTML1.Name = "WebTemplateProcessorHTML1";
  WebTemplateProcessorHTML1.TagType = TWebTagType::ttFramework;
  WebTemplateProcessorHTML1.RenderStyles = true;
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
