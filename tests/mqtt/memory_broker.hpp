#pragma once
// An in-process stand-in for the broker side of the MQTT session: the session dials through
// `Dialer()` and gets an in-memory PacketStream; the test thread accepts each connection and
// scripts it with blocking reads and writes of whole WebSocket messages.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/session.hpp"
#include "mqtt/transport.hpp"

namespace zud::mqtt::fake {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct PipeState;

// The broker's end of one connection. Thread-safe.
class BrokerConn {
 public:
  explicit BrokerConn(std::shared_ptr<PipeState> pipe) : pipe_(std::move(pipe)) {}

  // The next message the client sent; nullopt when none came within the time or the
  // connection is closed and drained.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 2s);
  // Reads the next message and checks that it is a CONNECT, then answers CONNACK with `code`.
  // Returns the CONNECT bytes (empty when none came).
  std::string AcceptConnect(std::uint8_t code = 0);

  void Write(std::string bytes);     // one binary message
  void WriteText(std::string text);  // a text frame, which the client must reject
  void WriteCloseFrame();            // a WebSocket close frame
  void Close();                      // the broker drops the connection
  // While stalled, the client's sends wait as on a link that takes no more data.
  void StallSends(bool stall);
  // True once a send of the client found the link stalled.
  bool WaitSendStalled(std::chrono::milliseconds timeout = 2s);
  // True once the client has taken in every message the broker wrote, within the time.
  bool WaitTakenIn(std::chrono::milliseconds timeout = 2s);
  bool Closed() const;
  // True once the client closed its end (or the broker did) within the time.
  bool WaitClosed(std::chrono::milliseconds timeout = 2s);

 private:
  std::shared_ptr<PipeState> pipe_;
};

class MemoryBroker {
 public:
  // For Options::dialer.
  std::function<boost::asio::awaitable<Expected<std::unique_ptr<PacketStream>>>(DialOptions)>
  Dialer();

  // The next connection the session opened; nullptr when none came within the time.
  std::shared_ptr<BrokerConn> Accept(std::chrono::milliseconds timeout = 2s);
  // While set, every dial fails with this text.
  void FailDials(std::optional<std::string> text);

  // Every dial so far, with its time.
  std::vector<std::pair<Clock::time_point, DialOptions>> Dials() const;
  std::size_t DialCount() const;
  // Waits until at least n dials happened.
  bool WaitDials(std::size_t n, std::chrono::milliseconds timeout = 2s);

  // Called by the dialer.
  Expected<std::unique_ptr<PacketStream>> Dial(boost::asio::any_io_executor ex, DialOptions o);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> failText_;
  std::deque<std::shared_ptr<BrokerConn>> pending_;
  std::vector<std::pair<Clock::time_point, DialOptions>> dials_;
};

// Bytes as hexadecimal pairs, for readable comparisons.
std::string Hex(const std::string& bytes);

// ---- packets as the broker sends them ----
std::string Connack(std::uint8_t code, bool sessionPresent = false);
std::string Puback(std::uint16_t id);
std::string Suback(std::uint16_t id, std::uint8_t code);
std::string Pingresp();
std::string PublishBytes(const std::string& topic, const std::string& payload, std::uint8_t qos,
                         std::uint16_t id = 0, bool retained = false, bool dup = false);

// ---- packets as the client sent them ----
struct Parsed {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::string body;
};
// Parses one whole packet; nullopt when the bytes are not exactly one packet.
std::optional<Parsed> Parse(const std::string& bytes);

struct ParsedPublish {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  bool retained = false;
  bool dup = false;
  std::uint16_t id = 0;
};
std::optional<ParsedPublish> ParsePublish(const std::string& bytes);

struct ParsedConnect {
  std::string protocol;
  std::uint8_t level = 0;
  std::uint8_t flags = 0;
  std::uint16_t keepAlive = 0;
  std::string clientId;
  std::string willTopic;
  std::string willMessage;
  std::optional<std::string> username;
  std::optional<std::string> password;
};
std::optional<ParsedConnect> ParseConnect(const std::string& bytes);

// Packet id and filter of a SUBSCRIBE.
struct ParsedSubscribe {
  std::uint16_t id = 0;
  std::string filter;
  std::uint8_t qos = 0;
};
std::optional<ParsedSubscribe> ParseSubscribe(const std::string& bytes);

}  // namespace zud::mqtt::fake
