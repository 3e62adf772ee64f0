#pragma once
// printf-style formatting with the verbs the agent's texts use:
//   %s  a text as it is (integers in decimal, errors by their text)
//   %q  a text in double quotes with escapes (see quote.hpp)
//   %v  a value's default form: a list of texts as [a b c], an error by its text,
//       integers in decimal, flags as true/false
//   %d  an integer in decimal
//   %w  an error's text; Errorf keeps that error attached as the cause
//   %%  a percent sign
// A verb without a matching argument is written as %!v(MISSING); surplus arguments are ignored.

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

std::string FormatList(std::string_view format, std::span<const FormatArg> args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(std::string_view())};
  return FormatList(format, std::span<const FormatArg>(list, sizeof...(A)));
}

// Like Format; the first argument consumed by a %w becomes the new error's cause.
Error ErrorfList(std::string_view format, std::span<const FormatArg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(std::string_view())};
  return ErrorfList(format, std::span<const FormatArg>(list, sizeof...(A)));
}

}  // namespace zud
