// The JSON reader directly, with a field of every type, and the writer's escapes: a text
// written as a JSON string reads back as itself once invalid UTF-8 has become U+FFFD.
#include <array>

#include "base/json.hpp"
#include "fuzz/fuzz.hpp"

namespace {

struct Record {
  std::string text;
  bool flag = false;
  std::int64_t number = 0;
  std::string other;
};

constexpr std::array<zud::json::Field<Record>, 4> kFields{{
    {"text", &Record::text},
    {"flag", &Record::flag, true},
    {"number", &Record::number, true},
    {"other_key", &Record::other, true},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zud;
  const std::string_view in = fuzz::AsText(data, size);
  if (auto record = json::Decode<Record>(in, kFields)) {
    // A decoded record, written and read again, is the same record.
    const std::string written = json::Encode<Record>(*record, kFields);
    auto again = json::Decode<Record>(written, kFields);
    fuzz::Require(again.has_value(), "written record reads back");
    fuzz::Require(again->text == record->text && again->flag == record->flag &&
                      again->number == record->number && again->other == record->other,
                  "record round trip");
    const std::string indented = json::Encode<Record>(*record, kFields, json::Layout::Indented);
    fuzz::Require(json::Decode<Record>(indented, kFields).has_value(), "indented reads back");
  }

  // Any bytes as a text: written, read back, written again gives the same bytes.
  Record r{std::string(in)};
  const std::string once = json::Encode<Record>(r, kFields);
  auto back = json::Decode<Record>(once, kFields);
  fuzz::Require(back.has_value(), "any text written reads back");
  fuzz::Require(json::Encode<Record>(*back, kFields) == once, "text round trip is stable");
  return 0;
}
