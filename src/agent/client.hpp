#pragma once
// The agent's broker session: the service loop behind `zud-agent run` and the one-shot
// connection test made by enrollment.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/delivery.hpp"
#include "agent/handoff.hpp"
#include "agent/restart.hpp"
#include "agent/timers.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/task_thread.hpp"
#include "config/config.hpp"
#include "exec/runner.hpp"
#include "mqtt/session.hpp"
#include "spool/spool.hpp"
#include "state/recorder.hpp"
#include "wire/messages.hpp"

namespace zud::agent {

using namespace std::chrono_literals;

// The agent's subscription and every publication of its own are QoS 1.
inline constexpr std::uint8_t kQoS = 1;

// Makes the MQTT session from its settings; in-process tests put a fake broker session here.
using SessionFactory = std::function<std::shared_ptr<mqtt::Session>(mqtt::Options)>;

struct Options {
  Timing timing;
  exec::RunnerOptions runner;
  SessionFactory newSession;  // empty: mqtt::Session::Create
  // The clock and thread of result delivery; empty: a timer thread of the client's own.
  std::shared_ptr<Timers> timers;
  // Where and how the service loop keeps results across restarts (the connection test never
  // uses it); null: spool::Options{}, in /var/lib/zud-agent. Shared rather than held: g++ 12
  // takes the members of a larger temporary Options for uninitialised (-Werror).
  std::shared_ptr<const spool::Options> spool;
  // SIGHUP restarts the service loop into the executable on disk once no command runs.
  Restart restart;
  // A record in the spool still current this long after it was written (a result still waiting
  // for its acknowledgement, a command still waiting or running) is flushed to the disk, on the
  // timer thread; none: never.
  std::optional<std::chrono::steady_clock::duration> flushAfter = 1s;
  // Where the service loop keeps its state file for `zud-agent status` (state::kDir); empty:
  // none is kept.
  std::string stateDir;
};

// Error text of the result given to a command that was running when the agent was restarted.
inline constexpr std::string_view kCutShortText =
    "agent wurde neu gestartet, während das kommando lief";
// And to one that was still waiting for its turn: it did not run.
inline constexpr std::string_view kNotStartedText =
    "agent wurde neu gestartet, bevor das kommando lief";
// And to one recorded as waiting whose record cannot prove it never started (the host itself was
// restarted, a power cut: a start in the last second before it may be missing).
inline constexpr std::string_view kUnknownText =
    "agent wurde neu gestartet, nicht bekannt, ob das kommando lief";

class Client;

// logger may be null: the process-wide default logger is used then.
std::shared_ptr<Client> NewClient(config::Config cfg, std::shared_ptr<const log::Logger> logger,
                                  std::string version, Options options = {});

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Connects (retrying every 10 s until the first connection succeeds) and then serves for the
  // rest of the process. Returns only on failure.
  Status Run();
  // One connect with the given time limit, no retry and no reconnection; disconnects again.
  Status TestConnection(std::chrono::steady_clock::duration timeout);
  // Restarts into options.restart.executable, same process id, once the running command (if
  // any) has finished and its result is in the spool. Commands that arrive meanwhile wait and
  // are handed to the new process. Returns at once.
  void RequestRestart();
  // The process is about to end (SIGTERM): the running command's output so far goes to its
  // record, so that the next start answers it with that output.
  void SaveRunningOutput();

  Client(config::Config cfg, std::shared_ptr<exec::Runner> runner,
         std::shared_ptr<const log::Logger> logger, std::string version, Options options);

 private:
  friend struct ClientTestPeer;  // in-process tests drive the internals below

  // The session settings for the configured broker; commands are run only when `serving` (the
  // service loop), the connection test's session merely logs them.
  Expected<mqtt::Options> clientOptions(bool serving = true);
  // After every connection, once the command topic is subscribed: "online" and the inventory,
  // for that connection only.
  void onConnect(mqtt::Session& session, mqtt::ConnId conn);
  // Quick, on the MQTT client's handler thread, in arrival order: decodes, then cancels or
  // queues the command.
  void handleCommand(std::string_view payload);
  void ignoreCommand(std::string_view payload) const;
  // A cancel: the command is killed if it runs, removed and answered if it waits.
  void cancelCommand(const std::string& id);
  // The command worker's turn: runs the first waiting command, if any.
  void runNext();
  // Runs a command, then starts the delivery of its result.
  // `key`: the command's record in the spool, made when it arrived.
  void runCommand(const wire::Command& cmd, std::optional<spool::Key> key);
  // Logs and answers a command that ended without running (cancelled while it waited).
  void answerUnrun(const std::string& id, std::string error, std::optional<spool::Key> key);
  // Answers a command that could not be queued for want of a thread.
  void refuseCommand(const std::string& id, int err, std::optional<spool::Key> key);
  // `previous`: the command's last progress report; one still waiting in the MQTT client (while
  // disconnected) is replaced rather than joined by this one. Returns the new report's token.
  mqtt::TokenPtr publishProgress(const std::string& id, std::int64_t bytes,
                                 const mqtt::TokenPtr& previous = nullptr);
  // Starts the delivery of a final result and returns at once. The result's output is released
  // as soon as it is encoded. It is kept in the spool (under `key`, the command's record, if it
  // has one) until the delivery ends.
  // `replaceable` false: a result that takes the place of one the broker would not take; it is
  // never replaced itself.
  void publishResult(wire::Result result, std::optional<spool::Key> key = std::nullopt,
                     bool replaceable = true);
  // The broker would not take the result of `id` (`size` bytes): a small one takes its place.
  void resultNotAccepted(const std::string& id, std::size_t size);
  // A result found in the spool at start, delivered once the session is up.
  struct Restored {
    std::string id;
    spool::Key key = 0;
    mqtt::PublicationPtr result;
    Timers::Clock::time_point deadline;
  };
  // Takes what an earlier process left in the spool: kept results, and a final result for each
  // command that process did not finish.
  std::string spoolDir() const {
    return options_.spool ? options_.spool->dir : std::string(spool::kDefaultDir);
  }
  // Commands carried over by a restart (`handed`) are queued again rather than answered, those
  // whose record proves they never started; the others are left out of `handed`.
  std::vector<Restored> restore(std::vector<Handed>& handed);
  // Queues the commands a restart carried over, ahead of any new one; they start once the first
  // connection has announced the host.
  void requeue(std::vector<Handed> handed);
  // Under queueMu_: a restart was asked for and nothing holds it back any more.
  bool restartDue() const;
  // On the command worker, before the next command: when a restart is due, "offline", a grace
  // for the commands still on their way, then restartNow; "online" again if it returns.
  void restart();
  // Under queueMu_, held through the exec: hands the waiting commands over and executes.
  // Returns when the exec failed.
  void restartNow();
  // The restart has waited options.restart.patience: told once.
  void restartOverdue(std::uint64_t request);
  void deliverRestored(std::vector<Restored> restored);
  // Flushes the key's record in the spool once it has been current for `after`
  // (options_.flushAfter when not given).
  void flushLater(spool::Key key,
                  std::optional<std::chrono::steady_clock::duration> after = std::nullopt);
  // Makes the spool's removals durable options_.flushAfter from now, once for all made by then.
  void flushRemovalsLater();
  // Results the spool pushed out to make room: their deliveries go on from memory only.
  void noteEvicted();
  // The timer call for flushLater, due at `due`.
  void scheduleFlush(spool::Key key, Timers::Clock::time_point due);
  void deliver(std::string id, mqtt::PublicationPtr result, std::optional<spool::Key> key,
               std::optional<Timers::Clock::duration> window = std::nullopt,
               bool replaceable = true);
  wire::Inventory inventory() const;

  const config::Config cfg_;
  const std::shared_ptr<exec::Runner> runner_;
  const std::shared_ptr<const log::Logger> log_;
  const std::string version_;
  // Set by Run before the first connect, only read afterwards.
  std::shared_ptr<mqtt::Session> mqtt_;
  std::shared_ptr<spool::Spool> spool_;     // null: nothing is kept on disk
  std::shared_ptr<state::Recorder> state_;  // null: no state file is kept

  const Options options_;
  const std::shared_ptr<Timers> timers_;
  // Commands waiting for their turn, in arrival order.
  std::mutex queueMu_;
  struct Queued {
    wire::Command cmd;
    std::optional<spool::Key> key;
  };
  std::deque<Queued> queued_;
  std::optional<std::string> running_;    // the command being run
  std::optional<spool::Key> runningKey_;  // its record
  std::size_t carried_ = 0;               // queued by requeue, not started yet
  bool restartAsked_ = false;
  std::uint64_t restartRequest_ = 0;  // counts the requests, for restartOverdue
  // Deliveries of results that are not in the spool (it keeps nothing, a write failed, or it
  // pushed them out): a restart waits for them.
  std::size_t unspooled_ = 0;
  // The keys of deliveries whose result is in the spool.
  std::set<spool::Key> spooledResults_;
  // The handoff could not be written: the restart waits until no command waits.
  bool handoffFailed_ = false;
  // When each key's record is due to be flushed; one timer call per key waits for it.
  std::mutex flushMu_;
  std::map<spool::Key, Timers::Clock::time_point> flushDue_;
  bool removalFlushDue_ = false;  // a timer call for the removals waits
  // Last: its destructor stops the thread that runs commands, which use everything above.
  TaskThread commands_;
};

}  // namespace zud::agent
