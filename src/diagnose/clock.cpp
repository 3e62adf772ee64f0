// The clock step: this host's time against the Date of the server's answer to HEAD /.

#include <boost/asio/this_coro.hpp>
#include <ctime>

#include "diagnose/checker.hpp"
#include "i18n/i18n.hpp"
#include "mqtt/url_parts.hpp"

namespace zud::diagnose {
namespace {

// An HTTP date (IMF-fixdate) as seconds since the epoch.
std::optional<std::int64_t> parseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

// The server's Date over the route, or why there is none.
boost::asio::awaitable<Expected<std::string>> serverDate(Checker& c, mqtt::Layers& tcp) {
  // A server that does not answer HEAD costs the check no more than a connection would.
  tcp.ExpiresAt(c.StepDeadline(c.o.connectTimeout));
  if (c.broker->tls) {
    // Any certificate will do for the time of day: a wrong clock fails the real check.
    auto tls = mqtt::TlsClient::Create([](const std::vector<std::string>&) { return Status{}; });
    if (!tls) co_return Fail(tls.error());
    Status secured = co_await tcp.Secure(*tls, c.broker->host, c.broker->port);
    if (!secured) {
      // "tls: handshake host:port: EOF" is told as "tls: EOF" here.
      const std::string prefix =
          "tls: handshake " + mqtt::detail::HostPort(c.broker->host, c.broker->port) + ": ";
      const std::string& text = secured.error().text();
      co_return Fail("tls: " + (text.starts_with(prefix) ? text.substr(prefix.size()) : text));
    }
  }
  co_return co_await tcp.ServerDate(c.broker->hostHeader);
}

}  // namespace

boost::asio::awaitable<void> CheckClock(Checker& c) {
  const auto started = Clock::now();
  const std::string noConnection =
      i18n::TUtf8("no connection to the server", "keine Verbindung zum Server");
  if (c.connectable.empty()) {
    c.Skip("clock", noConnection);
    co_return;
  }
  if (c.TimeUp()) {
    c.Skip("clock", Checker::TimeUpText());
    co_return;
  }
  auto tcp = co_await c.Open(false);
  if (!tcp) {
    c.Skip("clock", noConnection);
    co_return;
  }
  Expected<std::string> date = co_await serverDate(c, *tcp);
  if (!date) {
    c.Skip("clock", i18n::TfUtf8("the server's time is unknown: %s",
                                 "die Zeit des Servers ist unbekannt: %s", date.error().text()));
    co_return;
  }
  if (date->empty()) {
    c.Skip("clock", i18n::TUtf8("the server sent no Date", "der Server hat kein Date gesendet"));
    co_return;
  }
  auto server = parseHttpDate(*date);
  if (!server) {
    c.Skip("clock", i18n::TfUtf8("the server's Date %q is not a date",
                                 "das Date %q des Servers ist kein Datum", *date));
    co_return;
  }
  const auto now = c.o.clock ? c.o.clock() : std::chrono::system_clock::now();
  const std::int64_t here =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t off = here - *server;
  const std::int64_t size = off < 0 ? -off : off;
  if (size <= 60) {
    c.Add("clock", Result::Ok,
          i18n::TfUtf8("within %s of the server's (%s)", "bis auf %s wie die des Servers (%s)",
                       Span(size), *date),
          "", started);
    co_return;
  }
  const std::string how =
      off > 0 ? i18n::TfUtf8("this host's clock is %s ahead of the server's (%s)",
                             "die Uhr dieses Hosts geht %s vor gegenüber dem Server (%s)",
                             Span(size), *date)
              : i18n::TfUtf8("this host's clock is %s behind the server's (%s)",
                             "die Uhr dieses Hosts geht %s nach gegenüber dem Server (%s)",
                             Span(size), *date);
  c.Add(
      "clock", size > 3600 ? Result::Fail : Result::Warn, how,
      i18n::TUtf8("set the clock, e.g. with NTP (timedatectl set-ntp true): certificates fail on a "
                  "wrong clock",
                  "die Uhr stellen, etwa mit NTP (timedatectl set-ntp true): Zertifikate scheitern "
                  "an einer falschen Uhr"),
      started);
}

}  // namespace zud::diagnose
