#pragma once
// printf-style formatting with the verbs the agent's texts use:
//   %s  a text as it is (integers in decimal, errors by their text)
//   %q  a text in double quotes with escapes (see quote.hpp)
//   %v  a value's default form: a list of texts as [a b c], an error by its text,
//       integers in decimal, flags as true/false
//   %d  an integer in decimal
//   %w  an error's text; Errorf keeps that error attached as the cause
//   %%  a percent sign
// Format strings are checked when the program is compiled: every verb must be one of the above,
// %d needs an integer, %w an error, and there must be exactly one argument per verb; a wrong
// call does not compile. A format chosen at run time (RuntimeFormat) is not checked: there a
// verb without a matching argument is written as %!v(MISSING), a verb that does not fit its
// argument as %!d(string=abc), and surplus arguments are ignored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace zud {

// One argument of Format, converted from the caller's value.
class FormatArg {
 public:
  using Value = std::variant<std::string_view, std::int64_t, bool, const Error*,
                             const std::vector<std::string>*>;

  FormatArg(std::string_view s) : v_(s) {}
  FormatArg(const std::string& s) : v_(std::string_view(s)) {}
  FormatArg(const char* s) : v_(std::string_view(s)) {}
  FormatArg(bool b) : v_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      FormatArg(I i)
      : v_(static_cast<std::int64_t>(i)) {}
  FormatArg(const Error& e) : v_(&e) {}
  FormatArg(const std::vector<std::string>& list) : v_(&list) {}

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// A format string that is chosen at run time and so cannot be checked when compiling.
struct RuntimeFormat {
  explicit RuntimeFormat(std::string_view format) : text(format) {}
  std::string_view text;
};

namespace format_check {

enum class Kind { Text, Integer, Flag, Error, List };

template <class T>
consteval Kind kindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Kind::Flag;
  } else if constexpr (std::is_integral_v<U>) {
    return Kind::Integer;
  } else if constexpr (std::is_same_v<U, Error>) {
    return Kind::Error;
  } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
    return Kind::List;
  } else {
    return Kind::Text;
  }
}

// Never defined: reaching one while a format string is checked stops the compilation, and the
// compiler's message names the fault.
void format_string_has_more_verbs_than_arguments();
void format_string_has_fewer_verbs_than_arguments();
void format_verb_d_needs_an_integer();
void format_verb_w_needs_an_error();
void format_verb_is_unknown();
void format_string_ends_in_a_lone_percent_sign();

template <std::size_t N>
consteval void check(std::string_view format, const std::array<Kind, N>& args) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (++i == format.size()) format_string_ends_in_a_lone_percent_sign();
    const char verb = format[i];
    if (verb == '%') continue;
    if (next == N) format_string_has_more_verbs_than_arguments();
    const Kind kind = args[next++];
    switch (verb) {
      case 's':
      case 'v':
      case 'q':
        break;
      case 'd':
        if (kind != Kind::Integer) format_verb_d_needs_an_integer();
        break;
      case 'w':
        if (kind != Kind::Error) format_verb_w_needs_an_error();
        break;
      default:
        format_verb_is_unknown();
    }
  }
  if (next != N) format_string_has_fewer_verbs_than_arguments();
}

}  // namespace format_check

// A format string for arguments of the types A, checked against them when compiled.
template <class... A>
class BasicFormatString {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicFormatString(const S& format) : text_(format) {
    format_check::check(text_,
                        std::array<format_check::Kind, sizeof...(A)>{format_check::kindOf<A>()...});
  }
  BasicFormatString(RuntimeFormat format) : text_(format.text) {}

  std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

// The argument types are taken from the arguments only, not from the format string.
template <class... A>
using FormatString = BasicFormatString<std::type_identity_t<A>...>;

std::string FormatList(std::string_view format, std::span<const FormatArg> args);

template <class... A>
std::string Format(FormatString<A...> format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(std::string_view())};
  return FormatList(format.get(), std::span<const FormatArg>(list, sizeof...(A)));
}

// Like Format; the first argument consumed by a %w becomes the new error's cause.
Error ErrorfList(std::string_view format, std::span<const FormatArg> args);

template <class... A>
Error Errorf(FormatString<A...> format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(std::string_view())};
  return ErrorfList(format.get(), std::span<const FormatArg>(list, sizeof...(A)));
}

}  // namespace zud
