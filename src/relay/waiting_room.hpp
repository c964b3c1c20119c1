// A first client waiting in its room until a second client takes it, the
// room's time to live ends, the client hangs up, or a keep-alive byte cannot
// be sent. The wait runs on its client's loop, driven by one timer and one
// readiness wait on the socket (no coroutine frame while it sleeps); a
// joining task, on any loop, takes its socket once the wait has stopped
// writing to it.
#pragma once

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "relay/admission.hpp"
#include "relay/asio.hpp"
#include "relay/conn.hpp"
#include "relay/timings.hpp"

namespace relay {

class RoomTable;

class WaitingRoom : public std::enable_shared_from_this<WaitingRoom> {
 public:
  WaitingRoom(Conn conn, Admission::Ticket ticket, std::string remote, std::string room,
              const Timings& timings, RoomTable& table);
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;
  ~WaitingRoom();

  // Starts the wait, on the client's loop.
  void start();
  // Closes the client of a room that a drain took from the table.
  void closeForDrain();
  // For the task that took the room from the table: moves the first
  // client's socket into `into` (a socket of the joiner's loop) once the
  // wait no longer writes to it.
  awaitable<error_code> join(tcp::socket& into);
  // The first client's share of the limits, for the pair; after join().
  Admission::Ticket takeTicket() { return std::move(ticket_); }

  const std::string& remote() const { return remote_; }
  const std::string& room() const { return room_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Touched only on the client's loop.
  enum class State {
    sleeping,          // until the next keep-alive byte or the end of its time to live
    writingKeepAlive,  // a keep-alive byte waits for room in the send buffer
    over,              // removed and closed, or its socket taken
  };

  bool ended();
  void sleep();
  void onWake();
  awaitable<void> slowKeepAlive();
  void watchForHangUp();
  void checkForHangUp(const error_code& error);
  void onReadable(const error_code& error);
  void pingFailed(const Error& error);
  void failed(const std::exception_ptr& error);
  void finish();

  Conn conn_;
  Admission::Ticket ticket_;
  const std::string remote_;
  const std::string room_;
  const Timings& timings_;
  RoomTable& table_;         // the table that holds the room until it ends or is taken
  asio::steady_timer wake_;  // cancelling it wakes the wait
  Clock::time_point expiry_;
  Clock::time_point nextTick_;
  State state_ = State::sleeping;
  // Set by the joining task, on any loop; the wait sees it when it wakes.
  std::atomic<bool> joined_{false};
  // Carries the socket's descriptor (and whether it is IPv6) to a joining
  // task of another loop.
  asio::experimental::concurrent_channel<void(error_code, int, bool)> handover_;
};

}  // namespace relay
