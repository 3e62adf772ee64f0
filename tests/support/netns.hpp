#pragma once
// A network namespace joined to the host by a veth pair, for tests that need a peer at a
// non-loopback address (e.g. a broker that must be reached through a proxy). Root only.
//
//   if (!zud::test::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
//   zud::test::NetNamespace ns;                 // 10.231.a.b/30 pair, removed by the destructor
//   MosquittoOptions o; o.bindAddress = ns.innerAddress(); o.commandPrefix = ns.ExecPrefix();
//   // the host reaches the namespace at ns.innerAddress() through ns.outerAddress()
//
// Traffic stays inside the machine: the addresses are private and nothing is routed further.

#include <string>
#include <vector>

namespace zud::test {

class NetNamespace {
 public:
  NetNamespace();  // throws std::runtime_error when the namespace cannot be made
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  const std::string& outerAddress() const { return outer_; }  // host side of the veth pair
  const std::string& innerAddress() const { return inner_; }  // namespace side
  std::vector<std::string> ExecPrefix() const { return {"ip", "netns", "exec", name_}; }
  // Runs a command inside (e.g. {"nft", "add", "rule", ...}); throws when it fails.
  void Exec(const std::vector<std::string>& command) const;
  // Puts an IPv4 or IPv6 address on the namespace's loopback.
  void AddLoopbackAddress(const std::string& address) const;
  // Loopback addresses to which nftables drops every packet, as a router that does not carry
  // them or a host that is switched off would: a connection to one is never answered.
  void AddDeadAddresses(const std::vector<std::string>& addresses) const;

 private:
  std::string name_;
  std::string hostIf_;
  std::string outer_;
  std::string inner_;
};

// Moves the calling thread into the network namespace `name` (of `ip netns`) until destroyed:
// sockets it makes meanwhile are that namespace's, and stay there. Other threads stay where
// they are. Throws std::runtime_error when it cannot enter.
class ThreadInNamespace {
 public:
  explicit ThreadInNamespace(const std::string& name);
  ~ThreadInNamespace();  // back to the thread's own namespace
  ThreadInNamespace(const ThreadInNamespace&) = delete;
  ThreadInNamespace& operator=(const ThreadInNamespace&) = delete;

 private:
  int home_ = -1;
};

}  // namespace zud::test
