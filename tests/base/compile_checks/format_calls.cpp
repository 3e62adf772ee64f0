// Calls of Format and Errorf. Without BAD the file holds only well-formed calls and must compile;
// with BAD each call below a "refused:" mark must be refused by the compile-time check of its
// format string, with the fault named in the mark.
#include <string>
#include <string_view>
#include <vector>

#include "base/format.hpp"

constexpr std::string_view kTemplate = "unit %s for %d";
const std::string text = "x";
const zud::Error err("e");

std::string wellFormed() {
  return zud::Format("%s %d %v %q %w %%", text, 7, true, std::vector<std::string>{}, err) +
         zud::Format(kTemplate, "a", 1u) + zud::Errorf("%s: %w", "b", err).text() +
         zud::Format(zud::RuntimeFormat(text), 3);
}

#ifdef BAD
// refused: format_string_has_more_verbs_than_arguments
std::string missingArgument() { return zud::Format("%s and %s", text); }
// refused: format_string_has_fewer_verbs_than_arguments
std::string surplusArgument() { return zud::Format("%s", text, text); }
// refused: format_verb_d_needs_an_integer
std::string textForD() { return zud::Format("%d", text); }
// refused: format_verb_w_needs_an_error
std::string textForW() { return zud::Errorf("lesen: %w", text).text(); }
// refused: format_verb_is_unknown
std::string unknownVerb() { return zud::Format("%x", 5); }
// refused: format_string_ends_in_a_lone_percent_sign
std::string lonePercent() { return zud::Format("100%", 5); }
// refused: format_verb_d_needs_an_integer
std::string swapped() { return zud::Format(kTemplate, 1, "a"); }
#endif
