// The enrollment token parser and its Base64 decoder, given what an administrator pastes.
#include "wire/token.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zud;
  const std::string_view in = fuzz::AsText(data, size);
  if (auto token = wire::ParseToken(in)) {
    fuzz::Require(!token->AgentID.empty() && !token->Secret.empty(), "token values present");
  }
  if (auto bytes = wire::DecodeBase64URL(in)) {
    fuzz::Require(bytes->size() <= in.size() * 3 / 4, "decoded size within bounds");
  }
  // The same bytes behind the prefix reach the JSON reader: a token taken is complete, and its
  // body was Base64.
  if (auto token = wire::ParseToken(std::string(wire::kTokenPrefix) + std::string(in))) {
    fuzz::Require(!token->AgentID.empty() && !token->Secret.empty(), "prefixed token complete");
    fuzz::Require(wire::DecodeBase64URL(in).has_value(), "a token's body is Base64");
  }
  return 0;
}
