#include "mqtt/resolver.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <map>
#include <memory>

namespace zud::mqtt {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Endpoints = std::vector<asio::ip::tcp::endpoint>;

namespace {

// The cause after "lookup <host>: ", in the words other network tools use.
std::string LookupErrorText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_EBADNAME:
      return "no such host";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    case ARES_ECANCELLED:
      return "operation was canceled";
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
      return "server misbehaving";
    default:
      break;
  }
  std::string text = ares_strerror(status);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

bool LibraryReady() {
  // Once per process; c-ares keeps no global state besides this on Linux.
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status == ARES_SUCCESS;
}

// One lookup: a c-ares channel whose sockets and timeouts are watched on the executor.
// Handlers hold it weakly; the coroutine in Resolve owns it, so destroying a suspended lookup
// (the io_context going away) closes the channel and ends every watch.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  explicit Lookup(asio::any_io_executor ex) : ex_(std::move(ex)), wake_(ex_) {}
  ~Lookup() { Close(); }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // Returns an ares status.
  int Open(const ResolverConfig& config) {
    ares_options options{};
    int mask = ARES_OPT_SOCK_STATE_CB;
    options.sock_state_cb = &Lookup::OnSocketState;
    options.sock_state_cb_data = this;
    std::string resolvConf = config.resolvConf;
    if (!resolvConf.empty()) {
      options.resolvconf_path = resolvConf.data();
      mask |= ARES_OPT_RESOLVCONF;
    }
    int status = ares_init_options(&channel_, &options, mask);
    if (status != ARES_SUCCESS) {
      channel_ = nullptr;
      return status;
    }
    if (!config.servers.empty()) {
      status = ares_set_servers_ports_csv(channel_, config.servers.c_str());
    }
    return status;
  }

  void Start(const std::string& host, std::uint16_t port) {
    port_ = port;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;  // AAAA and A
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Lookup::OnResult, this);
  }

  // Drives the lookup until its answer or the deadline. Returns the ares status; the
  // addresses are in endpoints().
  asio::awaitable<int> Wait(Clock::time_point deadline) {
    while (!done_) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      auto next = deadline;
      timeval tv{};
      if (ares_timeout(channel_, nullptr, &tv) != nullptr) {
        next = std::min(deadline, now + std::chrono::seconds(tv.tv_sec) +
                                      std::chrono::microseconds(tv.tv_usec));
      }
      wake_.expires_at(next);
      error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (done_) break;
      // Cancelled from outside (not merely woken by a socket): give up now.
      auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (cancelled != asio::cancellation_type::none) co_return ARES_ECANCELLED;
      // The timer ran out: c-ares retries or gives up on queries whose time has come.
      if (!ec) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    co_return done_ ? status_ : ARES_ETIMEOUT;
  }

  const Endpoints& endpoints() const { return endpoints_; }

  void Close() {
    if (channel_ == nullptr) return;
    // c-ares reports each socket as closed (releasing its watch) and the lookup as ended.
    ares_destroy(channel_);
    channel_ = nullptr;
    watches_.clear();
  }

 private:
  // A socket of c-ares's; it closes the descriptor itself, so the watch only borrows it.
  struct Watch {
    explicit Watch(const asio::any_io_executor& ex) : descriptor(ex) {}
    ~Watch() { Release(); }
    void Release() {
      if (descriptor.is_open()) descriptor.release();
    }
    asio::posix::stream_descriptor descriptor;
    bool wantRead = false;
    bool wantWrite = false;
    bool readArmed = false;
    bool writeArmed = false;
  };

  // The callbacks run inside c-ares: nothing may be thrown through them. A watch that cannot
  // be set up leaves the query to c-ares's own timeouts and the deadline.
  static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    try {
      static_cast<Lookup*>(data)->SocketState(fd, readable != 0, writable != 0);
    } catch (...) {
    }
  }

  void SocketState(ares_socket_t fd, bool readable, bool writable) {
    auto it = watches_.find(fd);
    if (!readable && !writable) {
      if (it != watches_.end()) {
        it->second->Release();  // cancels its waits; c-ares closes the socket next
        watches_.erase(it);
      }
      return;
    }
    if (it == watches_.end()) {
      auto watch = std::make_shared<Watch>(ex_);
      error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) return;
      it = watches_.emplace(fd, std::move(watch)).first;
    }
    it->second->wantRead = readable;
    it->second->wantWrite = writable;
    Arm(fd, it->second);
  }

  void Arm(ares_socket_t fd, const std::shared_ptr<Watch>& watch) {
    if (!watch->descriptor.is_open()) return;
    if (watch->wantRead && !watch->readArmed) {
      watch->readArmed = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [self = weak_from_this(), watch, fd](error_code ec) {
                                     watch->readArmed = false;
                                     if (auto lookup = self.lock()) {
                                       lookup->Ready(fd, watch, ec, true);
                                     }
                                   });
    }
    if (watch->wantWrite && !watch->writeArmed) {
      watch->writeArmed = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [self = weak_from_this(), watch, fd](error_code ec) {
                                     watch->writeArmed = false;
                                     if (auto lookup = self.lock()) {
                                       lookup->Ready(fd, watch, ec, false);
                                     }
                                   });
    }
  }

  void Ready(ares_socket_t fd, const std::shared_ptr<Watch>& watch, error_code ec, bool read) {
    // A released watch (socket closed by c-ares, maybe already reused) or a closed channel.
    if (channel_ == nullptr || !watch->descriptor.is_open()) return;
    if (ec == asio::error::operation_aborted) return;
    // Also on an error of the wait: c-ares then meets the socket's error itself and moves on.
    ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    Arm(fd, watch);
    wake_.cancel();  // the answer may be in, or c-ares's next timeout may have moved
  }

  static void OnResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* self = static_cast<Lookup*>(arg);
    self->done_ = true;
    self->status_ = status;
    if (result == nullptr) return;
    try {
      self->Collect(result);
    } catch (...) {
      self->status_ = ARES_ENOMEM;
    }
    ares_freeaddrinfo(result);
    if (self->status_ == ARES_SUCCESS && self->endpoints_.empty()) self->status_ = ARES_ENODATA;
  }

  void Collect(const ares_addrinfo* result) {
    for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
      if (n->ai_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, n->ai_addr, sizeof in);
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
        endpoints_.emplace_back(asio::ip::address_v4(bytes), port_);
      } else if (n->ai_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, n->ai_addr, sizeof in6);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
        endpoints_.emplace_back(asio::ip::address_v6(bytes, in6.sin6_scope_id), port_);
      }
    }
  }

  asio::any_io_executor ex_;
  asio::steady_timer wake_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches_;
  std::uint16_t port_ = 0;
  bool done_ = false;
  int status_ = ARES_ENOTFOUND;
  Endpoints endpoints_;
};

}  // namespace

asio::awaitable<Expected<Endpoints>> Resolve(std::string host, std::uint16_t port,
                                             Clock::time_point deadline, ResolverConfig config) {
  error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return Endpoints{{literal, port}};

  const std::string what = "lookup " + host + ": ";
  if (!LibraryReady()) co_return Fail(what + LookupErrorText(ARES_ENOTINITIALIZED));
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  if (int status = lookup->Open(config); status != ARES_SUCCESS) {
    co_return Fail(what + LookupErrorText(status));
  }
  lookup->Start(host, port);
  const int status = co_await lookup->Wait(deadline);
  lookup->Close();
  if (status != ARES_SUCCESS) co_return Fail(what + LookupErrorText(status));
  co_return lookup->endpoints();
}

}  // namespace zud::mqtt
