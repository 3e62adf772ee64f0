// The MQTT login and the subscription of the command topic, with the agent's client id: left
// out while the service may be connected, since the broker would end its connection for them.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "diagnose/checker.hpp"
#include "i18n/i18n.hpp"
#include "wire/messages.hpp"

namespace zud::diagnose {
namespace {

namespace asio = boost::asio;

std::string connackWords(std::uint8_t code) {
  switch (code) {
    case 0:
      return i18n::TUtf8("accepted", "angenommen");
    case 1:
      return i18n::TUtf8("unacceptable protocol version", "Protokollversion nicht unterstützt");
    case 2:
      return i18n::TUtf8("client id rejected", "Client-ID abgelehnt");
    case 3:
      return i18n::TUtf8("server unavailable", "Server nicht verfügbar");
    case 4:
      return i18n::TUtf8("bad user name or password",
                         "falscher Benutzername oder falsches Passwort");
    case 5:
      return i18n::TUtf8("not authorized", "nicht berechtigt");
    default:
      return i18n::TUtf8("unknown refusal", "unbekannte Ablehnung");
  }
}

std::string refusalAdvice(std::uint8_t code) {
  switch (code) {
    case 4:
    case 5:
      return i18n::TUtf8(
          "the broker does not accept the agent's credentials: enroll again with a new token "
          "from ZUD (the agent may have been deleted there)",
          "der Broker nimmt die Zugangsdaten des Agents nicht an: mit einem neuen Token aus "
          "ZUD neu einrichten (der Agent wurde dort vielleicht gelöscht)");
    case 3:
      return i18n::TUtf8(
          "the broker is not available now: try again later, or ask the "
          "server's administrator",
          "der Broker ist gerade nicht verfügbar: später erneut versuchen oder "
          "die Administration des Servers fragen");
    default:
      return i18n::TUtf8("the broker does not take this login: enroll again",
                         "der Broker nimmt diese Anmeldung nicht: neu einrichten");
  }
}

// Why the login is left out, or empty when it is made: it is made when asked for, when no
// service runs, or when the running service's state file says that it is not connected.
std::string reasonToLeaveOut(Checker& c) {
  if (c.o.login) return "";
  const ServiceProbe& s = c.Service();
  if (!s.Runs()) return "";
  const std::string forced =
      i18n::TUtf8("(--login logs in all the same)", "(--login meldet trotzdem an)");
  if (s.state) {
    if (!s.state->connected) return "";
    return i18n::TUtf8(
               "the service is connected: a second login with its client id would end the "
               "service's connection ",
               "der Dienst ist verbunden: eine zweite Anmeldung mit seiner Client-ID "
               "beendete seine Verbindung ") +
           forced;
  }
  return i18n::TfUtf8(
             "the service runs (process %d) and its state file tells nothing (%s): a "
             "second login with its client id would end the service's connection if it "
             "has one ",
             "der Dienst läuft (Prozess %d) und seine Zustandsdatei sagt nichts (%s): eine "
             "zweite Anmeldung mit seiner Client-ID beendete seine Verbindung, falls er "
             "eine hat ",
             s.Pid(), s.stateProblem) +
         forced;
}

// The next packet from the broker, by the check's deadline.
asio::awaitable<Expected<mqtt::InboundPacket>> nextPacket(Checker& c) {
  for (;;) {
    auto next = c.decoder.Next();
    if (!next) co_return Fail(next.error());
    if (*next) co_return std::move(**next);
    std::string chunk;
    Status got = co_await c.stream->Receive(chunk);
    if (!got) co_return Fail(c.expired ? Error("i/o timeout") : got.error());
    c.decoder.Feed(std::move(chunk));
  }
}

}  // namespace

asio::awaitable<void> CheckLogin(Checker& c) {
  const std::string noLogin = i18n::TUtf8("no login", "keine Anmeldung");
  if (std::string why = reasonToLeaveOut(c); !why.empty()) {
    c.Skip("login", std::move(why));
    c.Block(noLogin);
    co_return;
  }
  // The stream has no deadline of its own after the upgrade: closing it ends a wait.
  c.guard.emplace(co_await asio::this_coro::executor);
  c.guard->expires_at(c.StepDeadline(c.o.connectTimeout));
  c.guard->async_wait([&c](const boost::system::error_code& ec) {
    if (ec) return;
    c.expired = true;
    c.stream->Close();
  });

  const auto started = Clock::now();
  mqtt::ConnectPacket connect{.level = mqtt::ProtocolLevel::kMqtt311,
                              .cleanSession = true,
                              .keepAlive = 30,
                              .clientId = c.cfg->AgentID,
                              .username = c.login.user.value_or(c.cfg->AgentID),
                              .password = c.login.password.value_or(c.cfg->Secret)};
  auto bytes = mqtt::EncodeConnect(connect);
  if (!bytes) {
    c.Add("login", Result::Fail, bytes.error().text(), "", started);
    c.Block(noLogin);
    co_return;
  }
  const std::string user = connect.username;
  Status sent = co_await c.stream->Send(std::move(*bytes));
  Expected<mqtt::InboundPacket> answer = Fail("");
  if (sent) {
    answer = co_await nextPacket(c);
  } else {
    answer = Fail(sent.error());
  }
  const std::string noAnswer = i18n::TUtf8(
      "the broker ended the connection instead of answering: check the server's broker",
      "der Broker hat die Verbindung beendet statt zu antworten: den Broker des Servers "
      "prüfen");
  if (!answer) {
    c.Add("login", Result::Fail,
          i18n::TfUtf8("no answer to the login: %s", "keine Antwort auf die Anmeldung: %s",
                       answer.error().text()),
          noAnswer, started);
    c.Block(noLogin);
    co_return;
  }
  const auto* connack = std::get_if<mqtt::ConnackPacket>(&*answer);
  if (connack == nullptr) {
    c.Add("login", Result::Fail,
          i18n::TUtf8("the broker sent another packet than CONNACK",
                      "der Broker hat ein anderes Paket als CONNACK gesendet"),
          noAnswer, started);
    c.Block(noLogin);
    co_return;
  }
  if (connack->returnCode != 0) {
    c.Add("login", Result::Fail,
          i18n::TfUtf8("%s refused: %s (code %d)", "%s abgelehnt: %s (Code %d)", user,
                       connackWords(connack->returnCode), int(connack->returnCode)),
          refusalAdvice(connack->returnCode), started);
    c.Block(noLogin);
    co_return;
  }
  c.Add("login", Result::Ok,
        i18n::TfUtf8("%s: %s (code 0)", "%s: %s (Code 0)", user, connackWords(0)), "", started);
}

asio::awaitable<void> CheckSubscription(Checker& c) {
  const auto started = Clock::now();
  const std::string topic = wire::TopicCmd(c.cfg->AgentID);
  auto subscribe = mqtt::EncodeSubscribe(1, topic, 1);
  Expected<mqtt::InboundPacket> suback = Fail("");
  if (subscribe) {
    Status out = co_await c.stream->Send(std::move(*subscribe));
    if (out) {
      suback = co_await nextPacket(c);
    } else {
      suback = Fail(out.error());
    }
  } else {
    suback = Fail(subscribe.error());
  }
  // A command waiting for the agent may come first; it is left for the service.
  while (suback && std::holds_alternative<mqtt::PublishPacket>(*suback)) {
    suback = co_await nextPacket(c);
  }
  const auto* granted = suback ? std::get_if<mqtt::SubackPacket>(&*suback) : nullptr;
  if (granted == nullptr || granted->returnCodes.empty() || granted->returnCodes[0] > 1) {
    c.Add(
        "subscribe", Result::Fail,
        granted != nullptr
            ? i18n::TfUtf8("the broker refused %s", "der Broker hat %s abgelehnt", topic)
            : i18n::TfUtf8("no answer to the subscription of %s: %s",
                           "keine Antwort auf das Abonnement von %s: %s", topic,
                           suback ? std::string("?") : suback.error().text()),
        i18n::TUtf8("the broker's access rules do not give this agent its command topic: check "
                    "the agent in ZUD, or enroll again",
                    "die Zugriffsregeln des Brokers geben diesem Agent sein Kommando-Topic nicht: "
                    "den Agent in ZUD prüfen oder neu einrichten"),
        started);
    co_return;
  }
  c.Add("subscribe", Result::Ok,
        i18n::TfUtf8("%s granted (QoS %d)", "%s gewährt (QoS %d)", topic,
                     int(granted->returnCodes[0])),
        "", started);
  (void)co_await c.stream->Send(mqtt::EncodeDisconnect());
}

asio::awaitable<void> EndSession(Checker& c) {
  if (c.guard) c.guard->cancel();
  if (c.stream) c.stream->Close();
  c.layers.reset();
  co_return;
}

}  // namespace zud::diagnose
