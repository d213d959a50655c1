/*
 * Converts text between a table's Windows code page and UTF-8 with ICU. The constructor picks the
 * code page and opens both converters, raising if either fails. Encode uses them to go through
 * UTF-16, while Decode works from the code page's name alone.
 */
#include "tools/vellum/TextCodec.h"

#include <unicode/ucnv.h>

#include <vector>

#include "engine/support/LanguageList.h"
#include "platform/dataset/Exception.h"

namespace kelvane {

void TTextCodec::TCloser::operator()(UConverter* converter) const {
  ucnv_close(converter);
}

TTextCodec::TTextCodec(uint16_t languageId) {
  const vellum::TLanguageEntry* language = vellum::FindLanguage(languageId);
  const uint16_t codePage =
      language != nullptr && language->CodePage != 0 ? language->CodePage : 1252;
  name_ = "windows-" + std::to_string(codePage);
  UErrorCode status = U_ZERO_ERROR;
  table_.reset(ucnv_open(name_.c_str(), &status));
  if (U_FAILURE(status)) throw Exception("No converter for code page " + name_);
  // ICU calls do nothing when the status they get already holds a failure, so it is cleared before
  // each one.
  status = U_ZERO_ERROR;
  utf8_.reset(ucnv_open("UTF-8", &status));
  if (U_FAILURE(status)) throw Exception("No UTF-8 converter");
  status = U_ZERO_ERROR;
  // ICU would otherwise put a substitute for a character the code page lacks; with the stop
  // callback the conversion fails and Encode can raise.
  ucnv_setFromUCallBack(table_.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(utf8_.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
}

TTextCodec::~TTextCodec() = default;

std::string TTextCodec::Decode(std::string_view bytes) const {
  if (bytes.empty()) return {};
  // A character of the code page needs at most three bytes in UTF-8, so this is always enough: 10
  // bytes get room for 44.
  std::string out(bytes.size() * 4 + 4, '\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      ucnv_convert("UTF-8", name_.c_str(), out.data(), static_cast<int32_t>(out.size()),
                   bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) throw Exception("Text cannot be read in code page " + name_);
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string TTextCodec::Encode(std::string_view utf8, std::string_view what) const {
  if (utf8.empty()) return {};
  // UTF-8 never has fewer bytes than UTF-16 has units: one byte gives one unit, four bytes give
  // two.
  std::vector<UChar> wide(utf8.size() + 1);
  UErrorCode status = U_ZERO_ERROR;
  ucnv_resetToUnicode(utf8_.get());
  const int32_t wideLength =
      ucnv_toUChars(utf8_.get(), wide.data(), static_cast<int32_t>(wide.size()), utf8.data(),
                    static_cast<int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) throw Exception("The text of " + std::string(what) + " is not UTF-8");
  // Leaves two bytes for each UTF-16 unit and two spare: 5 units get 12 bytes.
  std::string out(static_cast<size_t>(wideLength) * 2 + 2, '\0');
  status = U_ZERO_ERROR;
  ucnv_resetFromUnicode(table_.get());
  const int32_t length = ucnv_fromUChars(table_.get(), out.data(), static_cast<int32_t>(out.size()),
                                         wide.data(), wideLength, &status);
  if (U_FAILURE(status))
    throw Exception("The text of " + std::string(what) + " holds a character that code page " +
                    name_ + " does not have");
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace kelvane
