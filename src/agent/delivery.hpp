#pragma once
// Delivery of a final result: attempts until the broker acknowledges one or the deadline has
// passed, with no thread waiting meanwhile.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/timers.hpp"
#include "base/log.hpp"
#include "mqtt/session.hpp"

namespace zud::agent {

using namespace std::chrono_literals;

// How a final result is delivered: each attempt waits `resultAttempt` for the broker's
// acknowledgement, a failed attempt is followed by `resultPause`, and no new attempt starts
// once `resultDeadline` (counted on a monotonic clock from the first attempt) has passed.
struct Timing {
  std::chrono::steady_clock::duration resultAttempt = 30s;
  std::chrono::steady_clock::duration resultPause = 5s;
  std::chrono::steady_clock::duration resultDeadline = 2h;
};

struct ResultRoute {
  std::shared_ptr<mqtt::Session> session;
  std::shared_ptr<Timers> timers;
  std::shared_ptr<const log::Logger> log;
  // Called when the broker would not take the result (it ended the connection each time while
  // the result awaited its acknowledgement): with the command id and the packet's size, so that
  // a small result can take its place. Empty: the result has no replacement, and is kept like
  // any other until its window ends.
  using NotAccepted = std::function<void(const std::string& id, std::size_t size)>;
  NotAccepted notAccepted;
};

// Called once when a delivery ends: true when the broker acknowledged a copy, false when its
// window ended.
using Settled = std::function<void(bool delivered)>;

// Publishes `result` (the result of command `id`, encoded at QoS 1) at once, on the calling thread,
// and returns; the timers take it from there. An acknowledgement ends the delivery, also one that
// arrives during the pause after its attempt. Every new attempt takes the place of the previous
// copy still pending in the MQTT client; a copy already on its way (being written, or waiting for
// its PUBACK) carries on for the new attempt, so there is never more than one copy of a result
// on its way and every attempt shares the one encoded packet. When the deadline has passed: WARN
// "result could not be delivered (giving up)", and the copy is withdrawn from the MQTT client.
// When the broker would not take it: WARN "result not accepted by the broker" and
// route.notAccepted. Steps are guarded as the task "agent-cmd:<id>". `window`: what is left of
// the result's time for delivery, in place of timing.resultDeadline (a result kept across a
// restart has used some). `settled` is called once when the delivery ends.
void DeliverResult(const ResultRoute& route, const Timing& timing, std::string id,
                   mqtt::PublicationPtr result, Settled settled = {},
                   std::optional<std::chrono::steady_clock::duration> window = std::nullopt);

}  // namespace zud::agent
