#pragma once
// The JSON rules every message, token payload and configuration file of the agent follows.
//
// A record declares its members once, as a list of Field descriptors (key, member pointer,
// whether it is left out when empty); the same list drives reading and writing.
//
// Reading: one value with only white space around it, which must be an object or null (null
// leaves every field as it was). Keys are matched to fields exactly first, then with ASCII
// letters compared without regard to case (plus the two non-ASCII letters whose case partner is
// ASCII: KELVIN SIGN and LONG S); other characters must match exactly. Unknown keys are
// ignored, a repeated key takes its last value, null leaves a field unchanged. A value of the
// wrong type fails the whole decoding: a text takes a string, a flag true or false, an integer
// a number without fraction or exponent within the signed 64-bit range. Invalid UTF-8 inside a
// string is accepted, each bad byte becoming U+FFFD (so does an unpaired surrogate escape).
//
// Writing: members in field order, an omit-when-empty member is left out when it is the empty
// text, false or 0. Strings get the escapes JSON requires and also \u003c \u003e \u0026 for
// < > & and \u2028 \u2029 for the line and paragraph separators; each byte that is not part of
// valid UTF-8 is written as the character U+FFFD.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace zud::json {

// One member of record type R.
template <class R>
struct Field {
  std::string_view key;
  std::variant<std::string R::*, bool R::*, std::int64_t R::*> member;
  bool omitEmpty = false;
};

// Type-erased forms used by the reader and writer.
using Target = std::variant<std::string*, bool*, std::int64_t*>;
struct Slot {
  std::string_view key;
  Target target;
};
using Value = std::variant<std::string_view, bool, std::int64_t>;
struct Member {
  std::string_view key;
  Value value;
  bool omitEmpty = false;
};

// Compact: no white space at all. Indented: one member per line, two spaces of indentation,
// "key": value; no line feed after the closing brace.
enum class Layout { Compact, Indented };

// Reads one JSON object (or null) into the slots. On failure the targets may have been partly
// written; Decode below hides that by decoding into a fresh record.
Status ReadObject(std::string_view text, std::span<const Slot> slots);

// Appends the object made of the members.
void WriteObject(std::string& out, std::span<const Member> members, Layout layout);

// Appends text as a JSON string (quotes included) with the escapes described above.
void AppendString(std::string& out, std::string_view text);
// The number of bytes AppendString and WriteObject append.
std::size_t StringSize(std::string_view text);
std::size_t ObjectSize(std::span<const Member> members, Layout layout);

// True when key, as read from JSON, names the field called name (exactly or ignoring case).
bool KeyMatches(std::string_view key, std::string_view name);

template <class R>
Expected<R> Decode(std::string_view text, std::span<const Field<R>> fields) {
  R record{};
  std::vector<Slot> slots;
  slots.reserve(fields.size());
  for (const auto& f : fields) {
    slots.push_back({f.key, std::visit([&](auto m) -> Target { return &(record.*m); }, f.member)});
  }
  if (auto st = ReadObject(text, slots); !st) return std::unexpected(st.error());
  return record;
}

namespace detail {
template <class R>
std::vector<Member> Members(const R& record, std::span<const Field<R>> fields) {
  std::vector<Member> members;
  members.reserve(fields.size());
  for (const auto& f : fields) {
    members.push_back(
        {f.key, std::visit([&](auto m) -> Value { return record.*m; }, f.member), f.omitEmpty});
  }
  return members;
}
}  // namespace detail

// The number of bytes AppendEncoded appends.
template <class R>
std::size_t EncodedSize(const R& record, std::span<const Field<R>> fields,
                        Layout layout = Layout::Compact) {
  return ObjectSize(detail::Members(record, fields), layout);
}

template <class R>
void AppendEncoded(std::string& out, const R& record, std::span<const Field<R>> fields,
                   Layout layout = Layout::Compact) {
  WriteObject(out, detail::Members(record, fields), layout);
}

template <class R>
std::string Encode(const R& record, std::span<const Field<R>> fields,
                   Layout layout = Layout::Compact) {
  const auto members = detail::Members(record, fields);
  std::string out;
  out.reserve(ObjectSize(members, layout));
  WriteObject(out, members, layout);
  return out;
}

}  // namespace zud::json
