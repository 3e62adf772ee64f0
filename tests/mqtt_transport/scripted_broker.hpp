#pragma once
// A scripted WebSocket/MQTT broker on 127.0.0.1: connections are served one after the other,
// each by the script for its index, and every packet the client sent is recorded in order, per
// connection. A script speaks as a broker through a BrokerConnection: well-behaved answers,
// refusals, a large message trickled at a set rate, a connection dropped at a chosen moment, or
// raw bytes on the socket.
//
//   ScriptedBroker broker([&](int index, BrokerConnection& c) {
//     c.Accept();                       // the WebSocket handshake and the client's CONNECT
//     c.Send(Connack());
//     if (index == 0) return c.HangUp();
//     c.Serve();                        // SUBACK, PUBACK, PINGRESP until the client closes
//   });
//   // the client connects to broker.Url(); broker.Packets(1) is what it sent the second time

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_transport/fake_peer.hpp"

namespace zud::mqtt::fake {

// One MQTT packet as the client sent it.
struct ClientPacket {
  int type = 0;  // 1 CONNECT, 3 PUBLISH, 4 PUBACK, 8 SUBSCRIBE, 12 PINGREQ, 14 DISCONNECT, ...
  bool dup = false;
  int qos = 0;
  bool retained = false;
  std::uint16_t packetId = 0;   // PUBLISH at QoS 1, PUBACK, SUBSCRIBE
  std::string topic;            // PUBLISH; SUBSCRIBE: its first filter
  std::string payload;          // PUBLISH
  std::uint16_t keepAlive = 0;  // CONNECT
};

// Packets as a broker writes them.
std::string Packet(std::uint8_t first, const std::string& body);
std::string Str(const std::string& s);  // a length-prefixed string
std::string Connack(std::uint8_t returnCode = 0);
std::string Suback(std::uint16_t packetId, std::uint8_t returnCode);
std::string Puback(std::uint16_t packetId);
std::string Publish(const std::string& topic, const std::string& payload, std::uint16_t packetId,
                    int qos = 1);

// The broker's end of one connection. Send, Trickle and the answers of Serve may come from
// two threads (the script's and the one serving in the background); each writes whole frames.
class BrokerConnection {
 public:
  BrokerConnection(tcp::socket& socket, std::function<void(const ClientPacket&)> record);
  ~BrokerConnection();

  tcp::socket& socket() { return socket_; }
  // The WebSocket handshake and the client's CONNECT (recorded), which it returns.
  ClientPacket Accept();
  // The next packet the client sent (recorded); throws when the connection has ended.
  ClientPacket Next();
  // One packet in one binary frame.
  void Send(const std::string& packet);
  // One packet in one binary frame, handed over `bytesPerSecond` at a time in twentieths of a
  // second (a frame head split from its body, a body in many reads); nothing else is written
  // meanwhile, as with a broker that is busy handing a large message over.
  void Trickle(const std::string& packet, std::size_t bytesPerSecond);
  // Answers as a broker until the client ends the connection: SUBSCRIBE with `subackCode`
  // (0x01 grants QoS 1, 0x80 refuses), a QoS 1 PUBLISH with PUBACK, PINGREQ with PINGRESP.
  void Serve(std::uint8_t subackCode = 0x01);
  // The same on a thread of its own; the script goes on (and may Send or Trickle meanwhile).
  void ServeInBackground(std::uint8_t subackCode = 0x01);
  // Ends the connection without a word (no WebSocket close, no MQTT packet); what the client
  // sends until it notices is still recorded.
  void HangUp();
  // After the script: records what the client sends until it has closed the connection.
  void Finish();

 private:
  std::string readBytes();  // the payload of the next data frame, answering pings

  tcp::socket& socket_;
  std::function<void(const ClientPacket&)> record_;
  std::mutex writeMu_;
  std::string pending_;  // bytes of the client's data frames not yet parsed into packets
  std::thread server_;
};

class ScriptedBroker {
 public:
  using Clock = std::chrono::steady_clock;
  using Script = std::function<void(int index, BrokerConnection&)>;

  explicit ScriptedBroker(Script script);
  // Ends the connection being served, then the accepting thread.
  ~ScriptedBroker();

  std::uint16_t port() const { return port_; }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/mqtt"; }

  struct Visit {
    Clock::time_point accepted;
    Clock::time_point ended;
  };
  bool WaitAccepted(std::size_t n, Clock::duration timeout);
  bool WaitEnded(std::size_t n, Clock::duration timeout);
  // Connections that have ended, in order.
  std::vector<Visit> Visits();
  std::size_t Accepted();

  // Everything the client sent on connection `index`, in order.
  std::vector<ClientPacket> Packets(std::size_t index);
  // All connections' packets, one list per connection accepted.
  std::vector<std::vector<ClientPacket>> AllPackets();
  // Waits until `done` holds for the packets of all connections; false after the timeout.
  bool WaitPackets(const std::function<bool(const std::vector<std::vector<ClientPacket>>&)>& done,
                   Clock::duration timeout);

 private:
  void run();

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  Script script_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> accepted_, ended_;
  std::vector<std::vector<ClientPacket>> packets_;
  tcp::socket* current_ = nullptr;
  std::thread thread_;
};

}  // namespace zud::mqtt::fake
