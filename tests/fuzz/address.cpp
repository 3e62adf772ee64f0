// Every function that takes a server or broker address typed by a person: the normalisation at
// enrollment, the broker address from the configuration file, the transport's reading of it,
// and the redaction used for all of them in texts.
#include "base/redact.hpp"
#include "base/unicode.hpp"
#include "config/config.hpp"
#include "fuzz/fuzz.hpp"
#include "mqtt/broker_address.hpp"

namespace {

void CheckBroker(std::string_view broker) {
  using namespace zud;
  auto b = mqtt::ParseBrokerAddress(broker);
  if (!b) return;
  // Nothing the transport writes into a request may carry a control character.
  fuzz::Require(!b->host.empty(), "broker host present");
  fuzz::Require(!unicode::HasControl(b->host) && !unicode::HasControl(b->hostHeader) &&
                    !unicode::HasControl(b->target),
                "no control character reaches a request");
  fuzz::Require(b->port != 0, "broker port set");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zud;
  const std::string_view in = fuzz::AsText(data, size);
  (void)HidePassword(in);

  // As typed at enrollment: a stored address always gives a broker address, and normalising
  // it again changes nothing.
  if (auto url = config::NormalizeServerURL(in)) {
    auto again = config::NormalizeServerURL(*url);
    fuzz::Require(again && *again == *url, "normalisation is stable");
    config::Config cfg{*url, "agent", "secret", ""};
    auto broker = cfg.BrokerURL();
    fuzz::Require(broker.has_value(), "a stored address gives a broker address");
    CheckBroker(*broker);
  }

  // As found in the configuration file.
  config::Config cfg{std::string(in), "agent", "secret", ""};
  if (auto broker = cfg.BrokerURL()) CheckBroker(*broker);
  // As the session hands it to the transport.
  CheckBroker(in);
  return 0;
}
