// The command decoder, as the message handler calls it with a PUBLISH payload.
#include "fuzz/fuzz.hpp"
#include "wire/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cmd = zud::wire::DecodeCommand(zud::fuzz::AsText(data, size));
  if (cmd) {
    // Whatever the command carries goes back out in a result as valid JSON.
    zud::wire::Result r;
    r.ID = cmd->ID;
    r.Output = cmd->Stdin;
    r.Error = cmd->Cmd;
    auto encoded = zud::wire::Encode(r);
    zud::fuzz::Require(encoded.has_value(), "a result encodes");
  }
  return 0;
}
