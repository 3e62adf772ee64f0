#include "mqtt/memory_broker.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/codec.hpp"

namespace zud::mqtt::fake {

namespace asio = boost::asio;

struct Frame {
  enum Kind { kBinary, kText, kClose } kind;
  std::string data;
};

// Wakes the client's pending Receive; lives with the client end.
struct Waker {
  explicit Waker(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
};

struct PipeState {
  std::mutex mu;
  std::condition_variable cv;  // the broker side waits on it
  std::deque<std::string> toBroker;
  std::deque<Frame> toClient;
  bool closed = false;
  std::optional<asio::any_io_executor> clientEx;  // reset when the client end is gone
  std::weak_ptr<Waker> waker;
  bool stallSends = false;
  int stalledSends = 0;  // sends that found the link stalled
  std::weak_ptr<Waker> sendWaker;

  // With `mu` held.
  void wakeClient() {
    if (!clientEx) return;
    asio::post(*clientEx, [w = waker, sw = sendWaker] {
      if (auto s = w.lock()) s->timer.cancel();
      if (auto s = sw.lock()) s->timer.cancel();
    });
  }
};

namespace {

class MemoryStream final : public PacketStream {
 public:
  MemoryStream(std::shared_ptr<PipeState> pipe, asio::any_io_executor ex)
      : pipe_(std::move(pipe)),
        waker_(std::make_shared<Waker>(ex)),
        sendWaker_(std::make_shared<Waker>(ex)) {
    std::lock_guard lock(pipe_->mu);
    pipe_->clientEx = ex;
    pipe_->waker = waker_;
    pipe_->sendWaker = sendWaker_;
  }
  ~MemoryStream() override {
    std::lock_guard lock(pipe_->mu);
    pipe_->clientEx.reset();
    pipe_->closed = true;
    pipe_->cv.notify_all();
  }

  asio::awaitable<Status> Send(std::string head, std::string_view tail,
                               std::shared_ptr<const void> owner) override {
    // The broker side sees whole packets.
    std::string message = std::move(head);
    message.append(tail);
    owner.reset();
    for (;;) {
      {
        std::lock_guard lock(pipe_->mu);
        if (pipe_->closed) co_return Fail("use of closed connection");
        if (!pipe_->stallSends) {
          written_ += message.size();
          pipe_->toBroker.push_back(std::move(message));
          pipe_->cv.notify_all();
          co_return Status{};
        }
        ++pipe_->stalledSends;
        pipe_->cv.notify_all();
      }
      sendWaker_->timer.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await sendWaker_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<Status> Receive(std::string& into) override {
    for (;;) {
      {
        std::lock_guard lock(pipe_->mu);
        if (!pipe_->toClient.empty()) {
          Frame f = std::move(pipe_->toClient.front());
          pipe_->toClient.pop_front();
          switch (f.kind) {
            case Frame::kBinary:
              into.append(f.data);
              co_return Status{};
            case Frame::kText:
              co_return Fail("websocket: text frame received");
            case Frame::kClose:
              pipe_->closed = true;
              pipe_->cv.notify_all();
              co_return Fail("websocket: close 1000 (normal)");
          }
        }
        if (pipe_->closed) co_return Fail("EOF");
      }
      waker_->timer.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await waker_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  Traffic Counters() const override { return {.sent = written_, .taken = written_}; }

  void Close() override {
    {
      std::lock_guard lock(pipe_->mu);
      pipe_->closed = true;
      pipe_->cv.notify_all();
    }
    waker_->timer.cancel();
    sendWaker_->timer.cancel();
  }

 private:
  std::shared_ptr<PipeState> pipe_;
  std::shared_ptr<Waker> waker_;
  std::shared_ptr<Waker> sendWaker_;
  std::uint64_t written_ = 0;
};

asio::awaitable<Expected<std::unique_ptr<PacketStream>>> dialMemory(MemoryBroker* broker,
                                                                    DialOptions o) {
  auto ex = co_await asio::this_coro::executor;
  co_return broker->Dial(ex, std::move(o));
}

std::string withHeader(std::uint8_t first, const std::string& body) {
  std::string out(1, static_cast<char>(first));
  std::size_t n = body.size();
  do {
    auto digit = static_cast<std::uint8_t>(n % 128);
    n /= 128;
    if (n > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (n > 0);
  return out + body;
}

std::string u16(std::uint16_t v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

struct BodyReader {
  std::string_view data;
  std::size_t pos = 0;
  bool u8(std::uint8_t& v) {
    if (pos + 1 > data.size()) return false;
    v = static_cast<std::uint8_t>(data[pos++]);
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (pos + 2 > data.size()) return false;
    v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(data[pos]) << 8) |
                                   static_cast<std::uint8_t>(data[pos + 1]));
    pos += 2;
    return true;
  }
  bool str(std::string& s) {
    std::uint16_t n = 0;
    if (!u16(n) || pos + n > data.size()) return false;
    s.assign(data.substr(pos, n));
    pos += n;
    return true;
  }
};

}  // namespace

// ---- BrokerConn ----

std::optional<std::string> BrokerConn::Read(std::chrono::milliseconds timeout) {
  std::unique_lock lock(pipe_->mu);
  pipe_->cv.wait_for(lock, timeout, [&] { return !pipe_->toBroker.empty() || pipe_->closed; });
  if (pipe_->toBroker.empty()) return std::nullopt;
  std::string m = std::move(pipe_->toBroker.front());
  pipe_->toBroker.pop_front();
  return m;
}

std::string BrokerConn::AcceptConnect(std::uint8_t code) {
  auto m = Read();
  if (!m) return {};
  auto p = Parse(*m);
  if (!p || p->type != 1) return {};
  Write(Connack(code));
  return *m;
}

void BrokerConn::Write(std::string bytes) {
  std::lock_guard lock(pipe_->mu);
  if (pipe_->closed) return;
  pipe_->toClient.push_back({Frame::kBinary, std::move(bytes)});
  pipe_->wakeClient();
}

void BrokerConn::WriteText(std::string text) {
  std::lock_guard lock(pipe_->mu);
  if (pipe_->closed) return;
  pipe_->toClient.push_back({Frame::kText, std::move(text)});
  pipe_->wakeClient();
}

void BrokerConn::WriteCloseFrame() {
  std::lock_guard lock(pipe_->mu);
  if (pipe_->closed) return;
  pipe_->toClient.push_back({Frame::kClose, {}});
  pipe_->wakeClient();
}

void BrokerConn::Close() {
  std::lock_guard lock(pipe_->mu);
  pipe_->closed = true;
  pipe_->cv.notify_all();
  pipe_->wakeClient();
}

void BrokerConn::StallSends(bool stall) {
  std::lock_guard lock(pipe_->mu);
  pipe_->stallSends = stall;
  pipe_->wakeClient();
}

bool BrokerConn::WaitSendStalled(std::chrono::milliseconds timeout) {
  std::unique_lock lock(pipe_->mu);
  return pipe_->cv.wait_for(lock, timeout, [&] { return pipe_->stalledSends > 0; });
}

bool BrokerConn::Closed() const {
  std::lock_guard lock(pipe_->mu);
  return pipe_->closed;
}

bool BrokerConn::WaitTakenIn(std::chrono::milliseconds timeout) {
  // The client's reads do not signal the broker side: looked at in short steps.
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(pipe_->mu);
  while (!pipe_->toClient.empty()) {
    if (Clock::now() >= deadline) return false;
    pipe_->cv.wait_for(lock, 1ms);
  }
  return true;
}

bool BrokerConn::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(pipe_->mu);
  return pipe_->cv.wait_for(lock, timeout, [&] { return pipe_->closed; });
}

// ---- MemoryBroker ----

std::function<asio::awaitable<Expected<std::unique_ptr<PacketStream>>>(DialOptions)>
MemoryBroker::Dialer() {
  return [this](DialOptions o) { return dialMemory(this, std::move(o)); };
}

Expected<std::unique_ptr<PacketStream>> MemoryBroker::Dial(asio::any_io_executor ex,
                                                           DialOptions o) {
  std::lock_guard lock(mu_);
  dials_.emplace_back(Clock::now(), o);
  cv_.notify_all();
  if (failText_) return Fail(*failText_);
  auto pipe = std::make_shared<PipeState>();
  pending_.push_back(std::make_shared<BrokerConn>(pipe));
  cv_.notify_all();
  return std::unique_ptr<PacketStream>(std::make_unique<MemoryStream>(pipe, ex));
}

std::shared_ptr<BrokerConn> MemoryBroker::Accept(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !pending_.empty(); })) return nullptr;
  auto c = pending_.front();
  pending_.pop_front();
  return c;
}

void MemoryBroker::FailDials(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  failText_ = std::move(text);
}

std::vector<std::pair<Clock::time_point, DialOptions>> MemoryBroker::Dials() const {
  std::lock_guard lock(mu_);
  return dials_;
}

std::size_t MemoryBroker::DialCount() const {
  std::lock_guard lock(mu_);
  return dials_.size();
}

bool MemoryBroker::WaitDials(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return dials_.size() >= n; });
}

// ---- packets ----

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Connack(std::uint8_t code, bool sessionPresent) {
  return std::string{0x20, 0x02, static_cast<char>(sessionPresent ? 1 : 0),
                     static_cast<char>(code)};
}

std::string Puback(std::uint16_t id) { return std::string{0x40, 0x02} + u16(id); }

std::string Suback(std::uint16_t id, std::uint8_t code) {
  return std::string{static_cast<char>(0x90), 0x03} + u16(id) +
         std::string(1, static_cast<char>(code));
}

std::string Pingresp() { return std::string{static_cast<char>(0xd0), 0x00}; }

std::string PublishBytes(const std::string& topic, const std::string& payload, std::uint8_t qos,
                         std::uint16_t id, bool retained, bool dup) {
  std::uint8_t first = 0x30 | static_cast<std::uint8_t>(qos << 1);
  if (retained) first |= 0x01;
  if (dup) first |= 0x08;
  std::string body = u16(static_cast<std::uint16_t>(topic.size())) + topic;
  if (qos > 0) body += u16(id);
  return withHeader(first, body + payload);
}

std::optional<Parsed> Parse(const std::string& bytes) {
  if (bytes.size() < 2) return std::nullopt;
  std::size_t len = 0;
  std::size_t i = 1;
  for (int shift = 0;; shift += 7, ++i) {
    if (i >= bytes.size() || shift > 21) return std::nullopt;
    const auto d = static_cast<std::uint8_t>(bytes[i]);
    len |= static_cast<std::size_t>(d & 0x7f) << shift;
    if ((d & 0x80) == 0) break;
  }
  ++i;
  if (bytes.size() - i != len) return std::nullopt;
  const auto first = static_cast<std::uint8_t>(bytes[0]);
  return Parsed{static_cast<std::uint8_t>(first >> 4), static_cast<std::uint8_t>(first & 0x0f),
                bytes.substr(i)};
}

std::optional<ParsedPublish> ParsePublish(const std::string& bytes) {
  auto p = Parse(bytes);
  if (!p || p->type != 3) return std::nullopt;
  ParsedPublish out;
  out.qos = (p->flags >> 1) & 3;
  out.retained = (p->flags & 1) != 0;
  out.dup = (p->flags & 8) != 0;
  BodyReader r{p->body};
  if (!r.str(out.topic)) return std::nullopt;
  if (out.qos > 0 && !r.u16(out.id)) return std::nullopt;
  out.payload = p->body.substr(r.pos);
  return out;
}

std::optional<ParsedConnect> ParseConnect(const std::string& bytes) {
  auto p = Parse(bytes);
  if (!p || p->type != 1) return std::nullopt;
  ParsedConnect out;
  BodyReader r{p->body};
  if (!r.str(out.protocol) || !r.u8(out.level) || !r.u8(out.flags) || !r.u16(out.keepAlive) ||
      !r.str(out.clientId)) {
    return std::nullopt;
  }
  if ((out.flags & 0x04) && (!r.str(out.willTopic) || !r.str(out.willMessage))) {
    return std::nullopt;
  }
  if (out.flags & 0x80) {
    std::string s;
    if (!r.str(s)) return std::nullopt;
    out.username = s;
  }
  if (out.flags & 0x40) {
    std::string s;
    if (!r.str(s)) return std::nullopt;
    out.password = s;
  }
  if (r.pos != p->body.size()) return std::nullopt;
  return out;
}

std::optional<ParsedSubscribe> ParseSubscribe(const std::string& bytes) {
  auto p = Parse(bytes);
  if (!p || p->type != 8 || p->flags != 2) return std::nullopt;
  ParsedSubscribe out;
  BodyReader r{p->body};
  if (!r.u16(out.id) || !r.str(out.filter) || !r.u8(out.qos)) return std::nullopt;
  return out;
}

}  // namespace zud::mqtt::fake
