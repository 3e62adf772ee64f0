#include "mqtt_transport/scripted_broker.hpp"

#include <stdexcept>

namespace zud::mqtt::fake {

namespace {

std::string remainingLength(std::size_t n) {
  std::string out;
  do {
    auto digit = static_cast<char>(n % 128);
    n /= 128;
    if (n > 0) digit = static_cast<char>(digit | 0x80);
    out += digit;
  } while (n > 0);
  return out;
}

std::string twoBytes(std::uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

std::uint16_t readTwo(const std::string& s, std::size_t at) {
  if (at + 2 > s.size()) throw std::runtime_error("scripted broker: packet too short");
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) << 8 |
                                    static_cast<std::uint8_t>(s[at + 1]));
}

// Takes one whole packet off the front of `buf`; false while it is incomplete.
bool takePacket(std::string& buf, ClientPacket& out) {
  std::size_t length = 0, factor = 1, at = 1;
  for (;;) {
    if (at >= buf.size()) return false;
    const auto b = static_cast<std::uint8_t>(buf[at++]);
    length += (b & 0x7f) * factor;
    factor *= 128;
    if (!(b & 0x80)) break;
    if (at > 4) throw std::runtime_error("scripted broker: remaining length too long");
  }
  if (buf.size() < at + length) return false;
  const auto first = static_cast<std::uint8_t>(buf[0]);
  const std::string body = buf.substr(at, length);
  buf.erase(0, at + length);
  out = ClientPacket{.type = first >> 4};
  if (out.type == 3) {
    out.dup = first & 0x08;
    out.qos = (first >> 1) & 0x03;
    out.retained = first & 0x01;
    const std::size_t topicLength = readTwo(body, 0);
    out.topic = body.substr(2, topicLength);
    std::size_t offset = 2 + topicLength;
    if (out.qos > 0) {
      out.packetId = readTwo(body, offset);
      offset += 2;
    }
    out.payload = body.substr(offset);
  } else if (out.type == 8) {
    out.packetId = readTwo(body, 0);
    out.topic = body.substr(4, readTwo(body, 2));
  } else if (out.type == 4 || out.type == 10) {
    out.packetId = readTwo(body, 0);
  } else if (out.type == 1) {
    // Protocol name, level and flags come before it.
    out.keepAlive = static_cast<std::uint16_t>(readTwo(body, 2 + readTwo(body, 0) + 2));
  }
  return true;
}

}  // namespace

std::string Packet(std::uint8_t first, const std::string& body) {
  return std::string(1, static_cast<char>(first)) + remainingLength(body.size()) + body;
}

std::string Str(const std::string& s) { return twoBytes(static_cast<std::uint16_t>(s.size())) + s; }

std::string Connack(std::uint8_t returnCode) {
  return Packet(0x20, std::string{'\0', static_cast<char>(returnCode)});
}

std::string Suback(std::uint16_t packetId, std::uint8_t returnCode) {
  return Packet(0x90, twoBytes(packetId) + static_cast<char>(returnCode));
}

std::string Puback(std::uint16_t packetId) { return Packet(0x40, twoBytes(packetId)); }

std::string Publish(const std::string& topic, const std::string& payload, std::uint16_t packetId,
                    int qos) {
  return Packet(static_cast<std::uint8_t>(0x30 | qos << 1),
                Str(topic) + (qos > 0 ? twoBytes(packetId) : "") + payload);
}

BrokerConnection::BrokerConnection(tcp::socket& socket,
                                   std::function<void(const ClientPacket&)> record)
    : socket_(socket), record_(std::move(record)) {}

BrokerConnection::~BrokerConnection() {
  if (server_.joinable()) {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    server_.join();
  }
}

ClientPacket BrokerConnection::Accept() {
  Upgrade(socket_, ReadHead(socket_));
  return Next();
}

std::string BrokerConnection::readBytes() {
  for (;;) {
    auto frame = ReadFrame(socket_);
    if (frame.opcode == 8) throw std::runtime_error("scripted broker: client closed");
    if (frame.opcode == 9) {
      std::lock_guard l(writeMu_);
      WriteFrame(socket_, 10, frame.payload);
    } else if (frame.opcode <= 2) {
      return std::move(frame.payload);
    }
  }
}

ClientPacket BrokerConnection::Next() {
  ClientPacket p;
  while (!takePacket(pending_, p)) pending_ += readBytes();
  record_(p);
  return p;
}

void BrokerConnection::Send(const std::string& packet) {
  std::lock_guard l(writeMu_);
  WriteFrame(socket_, 2, packet);
}

void BrokerConnection::Trickle(const std::string& packet, std::size_t bytesPerSecond) {
  using Clock = std::chrono::steady_clock;
  const std::string bytes = FrameHead(2, packet.size()) + packet;
  const std::size_t slice = std::max<std::size_t>(1, bytesPerSecond / 20);
  std::lock_guard l(writeMu_);
  auto next = Clock::now();
  for (std::size_t off = 0; off < bytes.size();) {
    const std::size_t n = std::min(slice, bytes.size() - off);
    asio::write(socket_, asio::buffer(bytes.data() + off, n));
    off += n;
    next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(n) / static_cast<double>(bytesPerSecond)));
    std::this_thread::sleep_until(next);
  }
}

void BrokerConnection::Serve(std::uint8_t subackCode) {
  for (;;) {
    const auto p = Next();
    if (p.type == 8) {
      Send(Suback(p.packetId, subackCode));
    } else if (p.type == 3 && p.qos == 1) {
      Send(Puback(p.packetId));
    } else if (p.type == 12) {
      Send(Packet(0xd0, ""));
    } else if (p.type == 14) {
      return;
    }
  }
}

void BrokerConnection::ServeInBackground(std::uint8_t subackCode) {
  server_ = std::thread([this, subackCode] {
    try {
      Serve(subackCode);
    } catch (const std::exception&) {
      // The connection ended.
    }
  });
}

void BrokerConnection::HangUp() {
  // Only our side: what the client wrote before it noticed is still read and recorded.
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
}

void BrokerConnection::Finish() {
  if (server_.joinable()) return server_.join();
  for (;;) Next();  // records the rest, until the client has closed (an exception)
}

ScriptedBroker::ScriptedBroker(Script script)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      script_(std::move(script)) {
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { run(); });
}

ScriptedBroker::~ScriptedBroker() {
  stopping_ = true;
  {
    std::lock_guard l(mu_);
    boost::system::error_code ec;
    if (current_) current_->shutdown(tcp::socket::shutdown_both, ec);
  }
  asio::io_context io;
  tcp::socket wake(io);
  boost::system::error_code ec;
  wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  thread_.join();
}

void ScriptedBroker::run() {
  for (std::size_t index = 0;; ++index) {
    tcp::socket s(io_);
    boost::system::error_code ec;
    acceptor_.accept(s, ec);
    if (ec || stopping_) return;
    {
      std::lock_guard l(mu_);
      accepted_.push_back(Clock::now());
      packets_.emplace_back();
      current_ = &s;
    }
    cv_.notify_all();
    {
      BrokerConnection connection(s, [this, index](const ClientPacket& p) {
        {
          std::lock_guard l(mu_);
          packets_[index].push_back(p);
        }
        cv_.notify_all();
      });
      try {
        script_(static_cast<int>(index), connection);
        connection.Finish();
      } catch (const std::exception&) {
        // The client closed the connection while the script still had something to say.
      }
    }
    {
      std::lock_guard l(mu_);
      current_ = nullptr;
      ended_.push_back(Clock::now());
    }
    cv_.notify_all();
  }
}

bool ScriptedBroker::WaitAccepted(std::size_t n, Clock::duration timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return accepted_.size() >= n; });
}

bool ScriptedBroker::WaitEnded(std::size_t n, Clock::duration timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return ended_.size() >= n; });
}

std::vector<ScriptedBroker::Visit> ScriptedBroker::Visits() {
  std::lock_guard l(mu_);
  std::vector<Visit> out;
  for (std::size_t i = 0; i < ended_.size(); ++i) out.push_back({accepted_[i], ended_[i]});
  return out;
}

std::size_t ScriptedBroker::Accepted() {
  std::lock_guard l(mu_);
  return accepted_.size();
}

std::vector<ClientPacket> ScriptedBroker::Packets(std::size_t index) {
  std::lock_guard l(mu_);
  return index < packets_.size() ? packets_[index] : std::vector<ClientPacket>{};
}

std::vector<std::vector<ClientPacket>> ScriptedBroker::AllPackets() {
  std::lock_guard l(mu_);
  return packets_;
}

bool ScriptedBroker::WaitPackets(
    const std::function<bool(const std::vector<std::vector<ClientPacket>>&)>& done,
    Clock::duration timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return done(packets_); });
}

}  // namespace zud::mqtt::fake
