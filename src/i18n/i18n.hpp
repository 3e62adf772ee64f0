#pragma once
// Console texts for the administrator: written in English and German at the call site, chosen
// by the locale environment at the moment of the call, and reduced to plain ASCII.

#include <string>
#include <string_view>

#include "base/format.hpp"

namespace zud::i18n {

// The language code of the current environment: "de" or "en". The first of LC_ALL,
// LC_MESSAGES and LANG that is not blank decides.
std::string Lang();

// The language code of one locale text ("de_DE.UTF-8" -> "de").
std::string langOf(std::string_view locale);

// The text for the current language, reduced to ASCII.
std::string T(std::string_view en, std::string_view de);

// The format for the current language, reduced to ASCII, then filled in; the arguments keep
// their characters. Both formats are checked against the arguments when compiled.
template <class... A>
std::string Tf(FormatString<A...> en, FormatString<A...> de, const A&... args) {
  return Format(RuntimeFormat(T(en.get(), de.get())), args...);
}

// The text for the current language as written, its letters kept (UTF-8): for the console
// texts of `check`, which speak German with its umlauts.
std::string TUtf8(std::string_view en, std::string_view de);

// The format for the current language as written, then filled in.
template <class... A>
std::string TfUtf8(FormatString<A...> en, FormatString<A...> de, const A&... args) {
  return Format(RuntimeFormat(TUtf8(en.get(), de.get())), args...);
}

// The text with German letters and typographic marks spelled in ASCII and every other
// non-ASCII character (and invalid byte) dropped.
std::string ASCII(std::string_view s);

// Whether no byte of the text is 0x80 or above.
bool isASCII(std::string_view s);

}  // namespace zud::i18n
