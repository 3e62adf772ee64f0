// The configuration step: the file is there, readable by root alone, and names a usable server.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/os_error.hpp"
#include "base/redact.hpp"
#include "diagnose/checker.hpp"
#include "i18n/i18n.hpp"

namespace zud::diagnose {
namespace {

// "0644".
std::string octal(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

std::string asRoot() {
  return i18n::TUtf8("run it as root: sudo zud-agent check",
                     "als root aufrufen: sudo zud-agent check");
}

}  // namespace

boost::asio::awaitable<void> CheckConfiguration(Checker& c) {
  const auto started = Clock::now();
  const std::string& path = c.o.configPath;
  const auto fail = [&](std::string detail, std::string advice) {
    c.Add("config", Result::Fail, std::move(detail), std::move(advice), started);
    c.Block(i18n::TUtf8("no usable configuration", "keine brauchbare Konfiguration"));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    fail(FileError("stat", path, err).text(),
         err == EACCES ? asRoot()
                       : i18n::TUtf8("enroll this host: zud-agent enroll <zud-server-url> <token>",
                                     "diesen Host einrichten: zud-agent enroll <zud-server-url> "
                                     "<token>"));
    co_return;
  }
  auto cfg = config::LoadConfig(path);
  if (!cfg) {
    fail(cfg.error().text(),
         errno == EACCES || ::access(path.c_str(), R_OK) != 0
             ? asRoot()
             : i18n::TUtf8(
                   "the file is damaged: enroll again with a new token from ZUD",
                   "die Datei ist beschädigt: mit einem neuen Token aus ZUD neu einrichten"));
    co_return;
  }
  auto broker = cfg->BrokerURL();
  Expected<mqtt::BrokerAddress> parsed = Fail("");
  if (broker) {
    c.login = config::SplitUserInfo(*broker);
    parsed = mqtt::ParseBrokerAddress(c.login.address);
  }
  if (!broker || !parsed) {
    fail(broker ? parsed.error().text() : broker.error().text(),
         i18n::TUtf8("the server address (url) is not usable: enroll again",
                     "die Server-Adresse (url) ist unbrauchbar: neu einrichten"));
    co_return;
  }
  c.cfg = std::move(*cfg);
  c.broker = std::move(*parsed);
  const unsigned mode = st.st_mode & 07777;
  if (mode != 0600) {
    c.Add("config", Result::Fail,
          i18n::TfUtf8("%s has mode %s: the secret in it is readable by others",
                       "%s hat die Rechte %s: das Geheimnis darin ist für andere lesbar", path,
                       octal(mode)),
          i18n::TfUtf8("chmod 600 %s", "chmod 600 %s", path), started);
    co_return;
  }
  c.Add("config", Result::Ok,
        i18n::TfUtf8("%s (0600), server %s, agent %s", "%s (0600), Server %s, Agent %s", path,
                     HidePassword(c.cfg->URL), c.cfg->AgentID),
        "", started);
}

}  // namespace zud::diagnose
