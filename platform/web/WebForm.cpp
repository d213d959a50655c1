/*
 * Turns a form into its HTML page. RenderForm picks the template, the cache's Load returns its
 * text already converted to the page encoding, and FillTemplateTags replaces the {%...%} tags in
 * one pass. Conversion is cached per file and encoding, while tags are filled again for each page.
 * The cache's map is shared between threads, so Load holds its mutex for the look-up and again for
 * the store.
 */
#include "platform/web/WebForm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dataset/Exception.h"
#include "platform/web/WebEncoding.h"

namespace kelvane {

namespace {

// Reads to the end of the file whatever size fstat reports, since that size only reserves memory.
// fstat fills `info` from the open descriptor, so Load stamps its entry from the file actually
// read.
std::string ReadWholeFile(const std::string& path, struct stat& info) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Exception("Cannot read the template " + path + ": " + std::strerror(errno));
  std::string text;
  if (fstat(fd, &info) == 0) text.reserve(static_cast<size_t>(info.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may change errno, so the error of the read is saved first.
      const int error = errno;
      close(fd);
      throw Exception("Cannot read the template " + path + ": " + std::strerror(error));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

}  // namespace

std::string TWebTemplateCache::Load(const std::string& path, const std::string& encoding) {
  struct stat info {};
  const bool known = stat(path.c_str(), &info) == 0;
  {
    std::lock_guard lock(mutex_);
    // The encoding is part of the key because the stored text is already converted: one template
    // used in two encodings takes two entries. When stat fails, the cached text is not used and
    // the file is opened anew.
    const auto found = entries_.find(path + '\n' + encoding);
    if (known && found != entries_.end() && found->second.size == info.st_size &&
        found->second.modified.tv_sec == info.st_mtim.tv_sec &&
        found->second.modified.tv_nsec == info.st_mtim.tv_nsec) {
      return found->second.text;
    }
  }
  // Reading and converting happen outside the lock, so a slow file does not hold up other pages.
  // Two threads that miss together both read it, and the later store replaces the earlier.
  const std::string raw = ReadWholeFile(path, info);
  Entry entry;
  entry.size = info.st_size;
  entry.modified = info.st_mtim;
  entry.text = Utf8ToPageEncodingLenient(raw, encoding);
  std::lock_guard lock(mutex_);
  Entry& stored = entries_[path + '\n' + encoding];
  stored = std::move(entry);
  return stored.text;
}

std::string FillTemplateTags(
    const std::string& text, const TWebPageContext& context, const std::string& formName,
    const std::function<bool(const std::string& tag, std::string& value)>* onTag) {
  const std::string sessionId = HtmlEscape(context.SessionId);
  const std::string trackId = std::to_string(context.TrackID);
  // The framework's names are tested before the handler is asked, so OnTag cannot replace them.
  // False means that nobody filled the tag.
  auto valueOf = [&](const std::string& tag, std::string& value) {
    if (tag == "SessionID") {
      value = sessionId;
    } else if (tag == "TrackID") {
      value = trackId;
    } else if (tag == "AppURL") {
      value = HtmlEscape(context.AppURL);
    } else if (tag == "FilesURL") {
      value = HtmlEscape(context.FilesURL);
    } else if (tag == "FormName") {
      value = HtmlEscape(formName);
    } else if (tag == "CharSet") {
      value = HtmlEscape(context.CharSet);
    } else if (tag == "AppName") {
      value = HtmlEscape(context.AppName);
    } else if (tag == "FrameworkFields") {
      value = "<input type=\"hidden\" id=\"WEB_SessionID\" name=\"WEB_SessionID\" value=\"" +
              sessionId + "\"><input type=\"hidden\" id=\"WEB_TrackID\" name=\"WEB_TrackID\" " +
              "value=\"" + trackId + "\"><input type=\"hidden\" id=\"WEB_FormName\" " +
              "name=\"WEB_FormName\" value=\"" + HtmlEscape(formName) + "\">";
    } else if (onTag != nullptr && *onTag && (*onTag)(tag, value)) {
      value = HtmlEscape(value);
    } else {
      return false;
    }
    return true;
  };
  std::string out;
  out.reserve(text.size() + 256);
  size_t at = 0;
  std::string value;
  for (;;) {
    const size_t open = text.find("{%", at);
    if (open == std::string::npos) break;
    // Searching from open + 2 keeps the '%' of "{%" from also opening "%}". In "a{%AppName%}b"
    // open is 1 and close is 10, so the tag is the 7 characters from 3 and the scan resumes at 12.
    const size_t close = text.find("%}", open + 2);
    if (close == std::string::npos) break;
    const std::string tag = text.substr(open + 2, close - open - 2);
    out.append(text, at, open - at);
    if (valueOf(tag, value)) {
      // The value goes straight to the output and is not scanned again, so a "{%" inside it stays
      // plain text.
      out += value;
    } else {
      out.append(text, open, close + 2 - open);
    }
    at = close + 2;
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::string RenderForm(const TWebAppForm& form, const TWebPageContext& context,
                       TWebTemplateCache& templates) {
  if (form.LayoutMgr == nullptr) {
    // A form without a template is a bare page that still carries the framework's fields.
    return FillTemplateTags(
        "<!DOCTYPE html><html><head><meta charset=\"{%CharSet%}\"><title>{%AppName%}</title>"
        "</head><body><form method=\"post\" action=\"{%AppURL%}\">{%FrameworkFields%}</form>"
        "</body></html>",
        context, form.ClassName());
  }
  const std::string file = form.LayoutMgr->Templates.Default.empty()
                               ? std::string(form.ClassName()) + ".html"
                               : form.LayoutMgr->Templates.Default;
  const std::string text = templates.Load(context.TemplateDir + file, context.CharSet);
  return FillTemplateTags(text, context, form.ClassName(), &form.LayoutMgr->OnTag);
}

}  // namespace kelvane
