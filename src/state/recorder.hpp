#pragma once
// The service's side of the state file: every change of state (a connection made or lost, a
// failed attempt, a command started or finished, a result waiting or settled) updates the
// snapshot in memory and asks the recorder's own thread to write the file. The callers only
// take a lock and wake that thread: no file is written on the MQTT client's threads or on the
// way of a command. Writes asked for while one waits are made as one.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/task_thread.hpp"
#include "state/state_file.hpp"

namespace zud::state {

class Recorder {
 public:
  // `dir`: where state.json is written. `broker`: the address shown, a password hidden.
  // `now`: microseconds since the epoch; empty: the system clock.
  Recorder(std::string dir, std::string version, std::string broker,
           std::function<std::int64_t()> now = {});

  // The service has started: not connected yet.
  void Start();
  // A connection was made (and the start-up's subscription granted) to `address` (ip:port).
  void Connected(const std::string& address);
  // A connection attempt failed, or a connection was lost or refused after it was made.
  void Failed(const std::string& error);
  void CommandStarted(const std::string& id);
  void CommandFinished();
  void ResultWaiting(bool spooled);
  void ResultSettled(bool spooled);
  // A waiting result left the spool (pushed out by newer ones): it waits in memory only.
  void ResultUnspooled();

  // Waits for a write of the file in progress and holds off every further one while the
  // returned lock lives (a restart executes the new image with it held: no temporary file is
  // left behind).
  std::unique_lock<std::mutex> Hold() { return std::unique_lock(fileMu_); }

  // Waits until everything asked for so far has been written.
  void Flush();
  // A copy of the snapshot as it is now.
  Snapshot Current();

 private:
  template <class F>
  void change(F&& update);
  void write();

  const std::string dir_;
  const std::function<std::int64_t()> now_;
  std::mutex mu_;
  std::mutex fileMu_;  // held while the file is written
  Snapshot snapshot_;
  bool everConnected_ = false;
  bool writeQueued_ = false;
  TaskThread writer_;  // last: stopped before the rest goes
};

}  // namespace zud::state
