#pragma once
// A real mosquitto broker for process-level tests, plus command-line MQTT clients.
//
//   zud::test::TempDir dir;
//   auto ca = zud::test::MakeCA("Root");
//   zud::test::MakeLeaf(ca, "127.0.0.1").WriteFiles(dir / "srv.pem", dir / "srv.key");
//   zud::test::MosquittoOptions o;
//   o.wss = zud::test::TlsFiles{dir / "srv.pem", dir / "srv.key"};   // optional
//   o.users = {{"agent-1", "secret"}};                                  // optional: no anonymous
//   zud::test::Mosquitto broker(o);
//   broker.Start();                       // throws with the broker's log if it does not come up
//   broker.WsUrl()  -> "ws://127.0.0.1:<port>/mqtt";  broker.WssUrl("localhost")
//   zud::test::Subscriber sub(broker, {"zud/a/+/status"}, {"agent-1", "secret"});
//   sub.WaitReady();                      // the subscription is active at the broker
//   zud::test::Publish(broker, "zud/a/x/cmd", "{...}", {.qos = 1}, {"agent-1", "secret"});
//   ASSERT_TRUE(sub.WaitFor(1, 5s));  sub.Messages()[0].payload;
//   broker.Restart();                     // same ports
//
// The broker runs in the foreground as a child of the test (killed with it). When the test
// runs as root the configuration keeps root (`user root`), so key files need no special owner.
// For a broker inside a network namespace set bindAddress and commandPrefix (see netns.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace zud::test {

struct TlsFiles {
  std::filesystem::path certFile;  // leaf first, then intermediates
  std::filesystem::path keyFile;
};

struct Credentials {
  std::string username;
  std::string password;
};

struct MosquittoOptions {
  std::string bindAddress = "127.0.0.1";   // for the plain MQTT listener (ws binds everywhere)
  bool websockets = true;                  // a plain ws listener
  std::optional<TlsFiles> wss;             // a wss listener with these files
  std::vector<Credentials> users;          // non-empty: password file, no anonymous login
  std::vector<std::string> commandPrefix;  // e.g. {"ip", "netns", "exec", "ns1"}
  std::string extraConfig;                 // appended to the generated configuration
};

class Mosquitto {
 public:
  explicit Mosquitto(MosquittoOptions options = {});
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Starts the broker and waits until every listener is open (throws on failure).
  void Start(std::chrono::milliseconds timeout = 10s);
  void Stop();     // SIGTERM and wait
  void Kill();     // SIGKILL
  void Restart();  // Stop + Start on the same ports
  bool Running();

  const std::string& host() const { return options_.bindAddress; }
  std::uint16_t mqttPort() const { return mqttPort_; }
  std::uint16_t wsPort() const { return wsPort_; }
  std::uint16_t wssPort() const { return wssPort_; }
  // ws://<host>:<wsPort><path>; host defaults to the bind address.
  std::string WsUrl(const std::string& host = "", const std::string& path = "/mqtt") const;
  std::string WssUrl(const std::string& host = "", const std::string& path = "/mqtt") const;
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string Log() const;  // everything the broker wrote so far

 private:
  void WriteConfig();

  MosquittoOptions options_;
  TempDir dir_;
  std::uint16_t mqttPort_ = 0;
  std::uint16_t wsPort_ = 0;
  std::uint16_t wssPort_ = 0;
  ChildProcess process_;
};

struct PublishOptions {
  int qos = 0;
  bool retain = false;
};

// mosquitto_pub to the broker's plain listener; returns its result.
RunResult Publish(const Mosquitto& broker, const std::string& topic, const std::string& payload,
                  PublishOptions options = {}, const std::optional<Credentials>& login = {});

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
};

// Parses the lines our mosquitto_sub wrappers write, "<retained> <hex payload> <topic>",
// leaving out messages on `skipTopic` (the readiness probe).
std::vector<ReceivedMessage> ParseReceivedLines(const std::string& text,
                                                const std::string& skipTopic);

// mosquitto_sub (QoS 1) on the broker's plain listener, collecting messages in the background.
class Subscriber {
 public:
  Subscriber(const Mosquitto& broker, std::vector<std::string> topics,
             std::optional<Credentials> login = {});
  ~Subscriber();

  // Waits until the subscription is active (a probe message came back); false on timeout.
  bool WaitReady(std::chrono::milliseconds timeout = 10s);
  // Messages received so far, in order (probe messages left out).
  std::vector<ReceivedMessage> Messages() const;
  // Waits until at least `count` messages arrived.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout);

 private:
  const Mosquitto& broker_;
  std::optional<Credentials> login_;
  std::string probeTopic_;
  TempDir dir_;
  ChildProcess process_;
};

}  // namespace zud::test
