// Publishing a 4 MiB QoS 1 message to a local mosquitto: our session over the WebSocket
// listener, until the PUBACK, against mosquitto_pub -q 1 -f with the same file over the plain
// MQTT listener. Prints the median and best of each.
//
//   bench_mqtt_publish [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "mqtt/session.hpp"
#include "support/mosquitto.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median;
  double best;
};

Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front()};
}

zud::mqtt::Options BenchOptions(const std::string& broker) {
  zud::mqtt::Options o;
  o.broker = broker;
  o.clientId = "bench-1";
  o.will = zud::mqtt::Will{"bench/status", "offline", 1, true};
  o.connectTimeout = 10s;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  constexpr std::size_t kSize = 4u << 20;

  zud::test::TempDir dir;
  std::string payload(kSize, '\0');
  std::mt19937 rng(1);
  for (auto& c : payload) c = static_cast<char>(rng());
  const auto file = dir / "payload.bin";
  zud::test::WriteFile(file, payload);

  zud::test::Mosquitto broker;
  broker.Start();

  // Our session, connected once: the publication alone, until its PUBACK.
  std::vector<double> publishOnly;
  {
    auto s = zud::mqtt::Session::Create(BenchOptions(broker.WsUrl()));
    auto c = s->Connect();
    if (!c->WaitFor(10s) || c->Err()) {
      std::fprintf(stderr, "connect failed: %s\n", c->Err() ? c->Err()->text().c_str() : "timeout");
      return 1;
    }
    for (int i = 0; i < rounds + 1; ++i) {
      const auto start = Clock::now();
      auto t = s->Publish("bench/data", 1, false, payload);
      if (!t->WaitFor(30s) || t->Err()) {
        std::fprintf(stderr, "publish failed\n");
        return 1;
      }
      if (i > 0) publishOnly.push_back(Ms(Clock::now() - start));  // the first one warms up
    }
    s->Disconnect(250ms);
  }

  // Our session from scratch each time, like a command-line client: connect, publish, close.
  // Mostly the broker's WebSocket handshake: mosquitto answers the upgrade request only after
  // 100-200 ms whichever client asks.
  std::vector<double> wholeSession;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    auto s = zud::mqtt::Session::Create(BenchOptions(broker.WsUrl()));
    if (!s->Connect()->WaitFor(10s)) return 1;
    auto t = s->Publish("bench/data", 1, false, payload);
    if (!t->WaitFor(30s) || t->Err()) return 1;
    s->Disconnect(0ms);
    s.reset();
    wholeSession.push_back(Ms(Clock::now() - start));
  }

  // The reference client over the plain listener.
  std::vector<double> reference;
  for (int i = 0; i < rounds + 1; ++i) {
    const auto start = Clock::now();
    auto r = zud::test::RunCommand({"mosquitto_pub", "-h", broker.host(), "-p",
                                    std::to_string(broker.mqttPort()), "-q", "1", "-t",
                                    "bench/data", "-f", file.string()});
    if (r.exitCode != 0) {
      std::fprintf(stderr, "mosquitto_pub failed: %s\n", r.output.c_str());
      return 1;
    }
    if (i > 0) reference.push_back(Ms(Clock::now() - start));
  }

  const auto a = Summarise(publishOnly);
  const auto b = Summarise(wholeSession);
  const auto ref = Summarise(reference);
  std::printf("4 MiB QoS 1 publication to a local mosquitto, %d rounds (median / best, ms)\n",
              rounds);
  std::printf("  zud session over ws, publish until PUBACK:          %8.2f / %8.2f\n", a.median,
              a.best);
  std::printf("  zud session over ws, connect+publish+disconnect:    %8.2f / %8.2f\n", b.median,
              b.best);
  std::printf("  mosquitto_pub -q 1 -f over plain mqtt (whole run):  %8.2f / %8.2f\n", ref.median,
              ref.best);
  std::printf("  ratio publish/reference %.2f, whole session/reference %.2f (goal <= 1.5)\n",
              a.median / ref.median, b.median / ref.median);
  return 0;
}
