// The console texts of `status` and `check`, in English and German, compared exactly.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "app/status.hpp"
#include "diagnose/check.hpp"
#include "support/env.hpp"

namespace zud::diagnose {
namespace {

// The locale and time zone of one test, restored afterwards.
struct Locale : test::ScopedEnv {
  explicit Locale(const char* lang)
      : ScopedEnv({{"LC_ALL", std::nullopt},
                   {"LC_MESSAGES", std::nullopt},
                   {"LANG", lang},
                   {"TZ", "UTC"}}) {}
};

constexpr std::int64_t kSecond = 1'000'000;
// 2026-12-17 22:40:01 UTC
constexpr std::int64_t kAt = 1797547201 * kSecond;

struct StatusCase {
  const char* name;
  state::Snapshot snapshot;
  std::vector<std::string> english, german;
};

TEST(StatusText, BothLanguages) {
  const state::Snapshot connected{.pid = 812,
                                  .version = "1.42.3 (Build 1933, 1244a6eae1a5)",
                                  .broker = "wss://zud.example/mqtt",
                                  .connected = true,
                                  .since = kAt - 303 * kSecond,
                                  .address = "10.1.2.3:443",
                                  .reconnections = 2,
                                  .resultsWaiting = 1,
                                  .resultsSpooled = 1,
                                  .command = "c7",
                                  .commandStarted = kAt - 12 * kSecond};
  state::Snapshot failing = connected;
  failing.connected = false;
  failing.since = kAt - 2 * 86400 * kSecond - 3 * 3600 * kSecond;
  failing.lastError = "bad user name or password";
  failing.lastErrorAt = kAt - 7 * kSecond;
  failing.command.clear();
  failing.resultsWaiting = 0;
  failing.resultsSpooled = 0;
  const std::vector<StatusCase> cases = {
      {"connected",
       connected,
       {"zud-agent 1.42.3 (Build 1933, 1244a6eae1a5) is running (process 812).",
        "Connected to wss://zud.example/mqtt (10.1.2.3:443) since 2026-12-17 22:34:58 (5m3s).",
        "Last connection error: none.", "Reconnections: 2.",
        "Results waiting for the broker: 1 (1 of them in the spool).",
        "Running command: c7 (for 12s)."},
       {"zud-agent 1.42.3 (Build 1933, 1244a6eae1a5) laeuft (Prozess 812).",
        "Verbunden mit wss://zud.example/mqtt (10.1.2.3:443) seit 2026-12-17 22:34:58 (5m3s).",
        "Letzter Verbindungsfehler: keiner.", "Wiederverbindungen: 2.",
        "Ergebnisse, die auf den Broker warten: 1 (davon 1 im Spool).",
        "Laufendes Kommando: c7 (seit 12s)."}},
      {"not connected",
       failing,
       {"zud-agent 1.42.3 (Build 1933, 1244a6eae1a5) is running (process 812).",
        "Not connected to wss://zud.example/mqtt since 2026-12-15 19:40:01 (2d3h).",
        "Last connection error: bad user name or password (2026-12-17 22:39:54).",
        "Reconnections: 2.", "Results waiting for the broker: 0 (0 of them in the spool).",
        "Running command: none."},
       {"zud-agent 1.42.3 (Build 1933, 1244a6eae1a5) laeuft (Prozess 812).",
        "Nicht verbunden mit wss://zud.example/mqtt seit 2026-12-15 19:40:01 (2d3h).",
        "Letzter Verbindungsfehler: bad user name or password (2026-12-17 22:39:54).",
        "Wiederverbindungen: 2.", "Ergebnisse, die auf den Broker warten: 0 (davon 0 im Spool).",
        "Laufendes Kommando: keines."}},
  };
  for (const auto& c : cases) {
    {
      Locale l("en_US.UTF-8");
      EXPECT_EQ(app::StatusLines(c.snapshot, kAt), c.english) << c.name;
    }
    {
      Locale l("de_DE.UTF-8");
      EXPECT_EQ(app::StatusLines(c.snapshot, kAt), c.german) << c.name;
    }
  }
}

TEST(CheckText, BothLanguages) {
  const std::vector<Step> steps = {
      {.id = "config", .result = Result::Ok, .detail = "d1"},
      {.id = "tcp", .result = Result::Fail, .detail = "d2", .advice = "a2"},
      {.id = "tcp", .result = Result::Warn, .detail = "d3", .advice = "a3"},
      {.id = "login", .result = Result::Skip, .detail = "d4", .advice = "not shown"},
      {.id = "lookup", .result = Result::Ok, .detail = "d5", .advice = "not shown"},
  };
  {
    Locale l("C");
    EXPECT_EQ(Render(steps),
              "[ ok ] Configuration: d1\n"
              "[FAIL] TCP connection: d2 -> a2\n"
              "[WARN] TCP connection: d3 -> a3\n"
              "[skip] MQTT login: d4\n"
              "[ ok ] Name lookup: d5\n");
  }
  {
    Locale l("de_AT.UTF-8");
    EXPECT_EQ(Render(steps),
              "[ ok ] Konfiguration: d1\n"
              "[FEHLER] TCP-Verbindung: d2 -> a2\n"
              "[WARNUNG] TCP-Verbindung: d3 -> a3\n"
              "[--] MQTT-Anmeldung: d4\n"
              "[ ok ] Namensauflösung: d5\n");
  }
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> names = {
      {"config", {"Configuration", "Konfiguration"}},
      {"proxy", {"Proxy", "Proxy"}},
      {"lookup", {"Name lookup", "Namensauflösung"}},
      {"tcp", {"TCP connection", "TCP-Verbindung"}},
      {"tunnel", {"Proxy tunnel", "Proxy-Tunnel"}},
      {"tls", {"TLS", "TLS"}},
      {"websocket", {"WebSocket", "WebSocket"}},
      {"login", {"MQTT login", "MQTT-Anmeldung"}},
      {"subscribe", {"Subscription", "Abonnement"}},
      {"service", {"Service", "Dienst"}},
      {"spool", {"Spool directory", "Spool-Verzeichnis"}},
      {"clock", {"Clock", "Uhr"}},
  };
  for (const auto& [id, name] : names) {
    {
      Locale l("C");
      EXPECT_EQ(StepName(id), name.first);
    }
    Locale l("de");
    EXPECT_EQ(StepName(id), name.second);
  }
}

TEST(CheckText, JsonKeepsKeysAndEscapes) {
  const std::vector<Step> steps = {
      {.id = "config",
       .result = Result::Ok,
       .detail = "a \"b\" <c>",
       .took = std::chrono::milliseconds(3)},
      {.id = "clock", .result = Result::Warn, .detail = "d", .advice = "e"},
  };
  EXPECT_EQ(RenderJson(steps),
            "{\"ok\":true,\"steps\":[{\"step\":\"config\",\"result\":\"ok\",\"detail\":\"a "
            "\\\"b\\\" \\u003cc\\u003e\",\"advice\":\"\",\"ms\":3},{\"step\":\"clock\",\"result\":"
            "\"warn\",\"detail\":\"d\",\"advice\":\"e\",\"ms\":0}]}\n");
  EXPECT_TRUE(RenderJson({{.id = "tcp", .result = Result::Fail}}).starts_with("{\"ok\":false,"));
}

}  // namespace
}  // namespace zud::diagnose
