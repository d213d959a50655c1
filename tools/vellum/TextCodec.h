// TTextCodec: the tool's edge between a table's 8-bit text and the UTF-8 of the shell.
//
// A table's language id names the Windows ANSI code page its texts are in (LanguageList.h);
// language 0 and unknown ids use code page 1252. Texts read from a table are decoded into
// UTF-8 (every byte maps to some character); texts going into a table are encoded into the
// code page, and a character the code page lacks is an error rather than a silent "?".
//
// Ownership: owns two ICU converters. Thread use: one thread at a time.
// Invariants:
//   1. Encode(Decode(bytes)) == bytes for every byte string the code page defines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct UConverter;

namespace kelvane {

class TTextCodec {
 public:
  explicit TTextCodec(uint16_t languageId);
  ~TTextCodec();
  TTextCodec(const TTextCodec&) = delete;
  TTextCodec& operator=(const TTextCodec&) = delete;

  const std::string& CodePageName() const { return name_; }
  // 8-bit table text to UTF-8.
  std::string Decode(std::string_view bytes) const;
  // UTF-8 to 8-bit table text; raises kelvane::Exception naming `what` when the text is not
  // UTF-8 or holds a character the code page does not have.
  std::string Encode(std::string_view utf8, std::string_view what) const;

 private:
  struct TCloser {
    void operator()(UConverter* converter) const;
  };
  std::string name_;
  std::unique_ptr<UConverter, TCloser> table_;
  std::unique_ptr<UConverter, TCloser> utf8_;
};

}  // namespace kelvane
