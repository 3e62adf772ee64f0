#include "base/format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zud::Error;
using zud::Errorf;
using zud::Format;
using zud::RuntimeFormat;

// The innermost error of a chain (the error itself when it wraps nothing).
const Error& rootOf(const Error& e) { return e.cause() != nullptr ? rootOf(*e.cause()) : e; }

TEST(Format, Verbs) {
  const Error cause("datei fehlt");
  const std::vector<std::string> list{"a", "b c", "d"};
  const std::vector<std::string> none;
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {Format("plain"), "plain"},
      {Format("%s and %s", "x", std::string("y")), "x and y"},
      {Format("%s", std::string_view("ab\n")), "ab\n"},
      {Format("%d/%d/%d", 0, -42, std::uint64_t{18446744073709551ull}), "0/-42/18446744073709551"},
      {Format("%s %v", 7, 8), "7 8"},
      {Format("%v %v", true, false), "true false"},
      {Format("%v", list), "[a b c d]"},
      {Format("%v", none), "[]"},
      {Format("%q", list), R"(["a" "b c" "d"])"},
      {Format("%q", "HELP"), R"("HELP")"},
      {Format("%q", ""), R"("")"},
      {Format("%q", "a\"b\x01"), R"("a\"b\x01")"},
      {Format("%s|%v|%w|%q", cause, cause, cause, cause),
       R"(datei fehlt|datei fehlt|datei fehlt|"datei fehlt")"},
      {Format("100%%"), "100%"},
      {Format(RuntimeFormat("%s %s"), "only"), "only %!s(MISSING)"},
      {Format(RuntimeFormat("%q")), "%!q(MISSING)"},
      {Format(RuntimeFormat("%s"), "a", "surplus"), "a"},
      {Format(RuntimeFormat("%d"), "text"), "%!d(string=text)"},
      {Format(RuntimeFormat("%w"), "text"), "%!w(string=text)"},
      {Format(RuntimeFormat("%x"), 5), "%!x(int=5)"},
      {Format(RuntimeFormat("end %")), "end %!(NOVERB)"},
      {Format("%s", "%s"), "%s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, KeepsWrappedCause) {
  const Error inner("datei fehlt");
  const Error outer = Errorf("konfiguration lesen (%w)", inner);
  EXPECT_EQ(outer.text(), "konfiguration lesen (datei fehlt)");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "datei fehlt");

  const Error top = Errorf("start: %w", outer);
  EXPECT_EQ(top.text(), "start: konfiguration lesen (datei fehlt)");
  EXPECT_EQ(&rootOf(top) == &top, false);
  EXPECT_EQ(rootOf(top).text(), "datei fehlt");
}

TEST(Errorf, FirstWrappedErrorIsTheCause) {
  const Error a("a"), b("b");
  const Error e = Errorf("%w, %w", a, b);
  EXPECT_EQ(e.text(), "a, b");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "a");
}

TEST(Errorf, WithoutWrapHasNoCause) {
  const Error a("a");
  const Error e = Errorf("x %s %v %q", a, a, "y");
  EXPECT_EQ(e.text(), R"(x a a "y")");
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_EQ(&rootOf(e), &e);
}

}  // namespace
