#include "support/dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "support/netns.hpp"
#include "support/process.hpp"

namespace zud::test {

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::uint16_t Get16(const std::string& b, std::size_t at) {
  return std::uint16_t((std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1]));
}

void Put16(std::string& b, std::uint16_t v) {
  b += char(v >> 8);
  b += char(v & 0xff);
}

// Makes a UDP socket bound to address:port inside network namespace `netns`, from this thread.
int BindUdp(const std::string& address, std::uint16_t port, const std::string& netns) {
  std::optional<ThreadInNamespace> inside;
  if (!netns.empty()) {
    try {
      inside.emplace(netns);
    } catch (const std::runtime_error&) {
      throw std::runtime_error("dns responder: cannot enter network namespace " + netns);
    }
  }
  const auto where = MakeSocketAddress(address, port);
  const int fd = socket(where.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool bound = fd >= 0 && bind(fd, where.get(), where.length) == 0;
  inside.reset();
  if (!bound) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) close(fd);
    throw std::runtime_error("dns responder: bind " + address + ": " + why);
  }
  return fd;
}

}  // namespace

DnsResponder::DnsResponder(DnsOptions options) : options_(std::move(options)) {
  std::map<std::string, std::vector<std::string>> records;
  for (auto& [name, addresses] : options_.records) records[Lower(name)] = addresses;
  options_.records = std::move(records);
  std::set<std::string> failing;
  for (const auto& name : options_.failing) failing.insert(Lower(name));
  options_.failing = std::move(failing);

  socket_ = BindUdp(options_.address, options_.port, options_.netns);
  port_ = BoundPort(socket_);
  stop_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
}

DnsResponder::~DnsResponder() {
  const std::uint64_t one = 1;
  if (write(stop_, &one, sizeof one) < 0) std::terminate();
  thread_.join();
  close(stop_);
  close(socket_);
}

std::string DnsResponder::Server() const {
  const bool v6 = options_.address.find(':') != std::string::npos;
  return (v6 ? "[" + options_.address + "]" : options_.address) + ":" + std::to_string(port_);
}

std::vector<std::string> DnsResponder::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

void DnsResponder::Serve() {
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    std::string in(1500, '\0');
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    const ssize_t n =
        recvfrom(socket_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (n < 12) continue;
    in.resize(std::size_t(n));

    // One question: labels, type, class.
    std::string name;
    std::size_t at = 12;
    while (at < in.size() && in[at] != 0) {
      const std::size_t label = std::uint8_t(in[at]);
      if (at + 1 + label > in.size()) break;
      if (!name.empty()) name += '.';
      name += in.substr(at + 1, label);
      at += 1 + label;
    }
    if (at + 5 > in.size()) continue;
    const std::uint16_t type = Get16(in, at + 1);
    const std::size_t questionEnd = at + 5;
    {
      std::lock_guard lock(mu_);
      queries_.push_back(name + " " +
                         (type == kTypeA      ? std::string("A")
                          : type == kTypeAAAA ? std::string("AAAA")
                                              : std::to_string(type)));
    }
    if (options_.silent) continue;

    std::uint16_t rcode = 0;
    std::vector<std::string> answers;
    const std::string key = Lower(name);
    if (options_.failing.count(key) != 0) {
      rcode = 2;
    } else if (auto it = options_.records.find(key); it == options_.records.end()) {
      rcode = 3;
    } else {
      for (const auto& address : it->second) {
        char raw[16];
        if (type == kTypeA && inet_pton(AF_INET, address.c_str(), raw) == 1) {
          answers.emplace_back(raw, 4);
        } else if (type == kTypeAAAA && inet_pton(AF_INET6, address.c_str(), raw) == 1) {
          answers.emplace_back(raw, 16);
        }
      }
    }
    std::string out = in.substr(0, 2);
    Put16(out, std::uint16_t(0x8080 | (Get16(in, 2) & 0x0100) | rcode));  // QR, RD as asked, RA
    Put16(out, 1);
    Put16(out, std::uint16_t(answers.size()));
    Put16(out, 0);
    Put16(out, 0);
    out += in.substr(12, questionEnd - 12);
    for (const auto& rdata : answers) {
      Put16(out, 0xc00c);  // the question's name
      Put16(out, type);
      Put16(out, 1);  // IN
      Put16(out, 0);
      Put16(out, 60);  // TTL
      Put16(out, std::uint16_t(rdata.size()));
      out += rdata;
    }
    sendto(socket_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLen);
  }
}

}  // namespace zud::test
