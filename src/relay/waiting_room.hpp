// A first client waiting in its room until a second client takes it, the
// room's time to live ends, the client hangs up, or a keep-alive byte cannot
// be sent. The wait runs on its client's loop, driven by one timer and one
// readiness wait on the socket (no coroutine frame while it sleeps); a
// joining task, on any loop, takes its socket once the wait has stopped
// writing to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "policy/admission.hpp"
#include "relay/conn.hpp"
#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/sole_socket.hpp"
#include "runtime/timer.hpp"
#include "runtime/timings.hpp"

namespace relay {

class RoomTable;

// A waiting room as a live upgrade carries it to the new process. The times
// are on the monotonic clock, which every process of the host shares, in
// nanoseconds: the room's time to live and its keep-alive rhythm go on.
struct CarriedRoom {
  int descriptor = -1;  // still the room's own until it is abandoned
  std::string remote;
  std::string room;
  std::int64_t expiry = 0;
  std::int64_t nextTick = 0;
  AddressKey source{};  // what the client was admitted under
  bool operator==(const CarriedRoom&) const = default;
};

class WaitingRoom : public std::enable_shared_from_this<WaitingRoom> {
 public:
  WaitingRoom(Conn conn, Admission::Ticket ticket, std::string remote, std::string room,
              const Timings& timings, RoomTable& table);
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;
  ~WaitingRoom();

  // Starts the wait, on the client's loop.
  void start();
  // Starts the wait of a room another process handed over, on the client's
  // loop: its time to live and next keep-alive as they were there.
  void adopt(std::int64_t expiry, std::int64_t nextTick);

  // Live upgrade, on the client's loop. freeze stops the wait (none when it
  // has already ended or been joined); thaw starts it again as it was;
  // abandon, once another process has the room, takes it out of the table
  // and closes this process's descriptor, leaving the connection open.
  std::optional<CarriedRoom> freeze();
  void thaw();
  void abandon();
  asio::any_io_executor executor() { return wake_.get_executor(); }
  // Closes the client of a room that a drain took from the table.
  void closeForDrain();
  // For the task that took the room from the table: moves the first
  // client's socket into `into` (a socket of the joiner's loop) once the
  // wait no longer writes to it.
  awaitable<error_code> join(tcp::socket& into);
  // The first client's share of the limits, for the pair; after join().
  Admission::Ticket takeTicket() { return std::move(ticket_); }
  // Its time to live and next keep-alive, as adopt() takes them; after join().
  std::pair<std::int64_t, std::int64_t> schedule() const {
    return {expiry_.time_since_epoch().count(), nextTick_.time_since_epoch().count()};
  }

  const std::string& remote() const { return remote_; }
  const std::string& room() const { return room_; }

 private:
  using Clock = RelayClock;

  // Touched only on the client's loop.
  enum class State {
    sleeping,          // until the next keep-alive byte or the end of its time to live
    writingKeepAlive,  // a keep-alive byte waits for room in the send buffer
    over,              // removed and closed, or its socket taken
  };

  bool ended();
  void sleep();
  Clock::time_point onGrid(Clock::time_point due) const;
  void onWake();
  awaitable<void> slowKeepAlive();
  void watchForHangUp();
  void checkForHangUp(const error_code& error);
  void onPeeked(const error_code& error);
  void pingFailed(const Error& error);
  void failed(const std::exception_ptr& error);
  void finish();
  void handOver();

  Conn conn_;
  Admission::Ticket ticket_;
  const std::string remote_;
  const std::string room_;
  const Timings& timings_;
  RoomTable& table_;  // the table that holds the room until it ends or is taken
  Timer wake_;        // on the timings' clock; cancelling it wakes the wait
  Clock::time_point expiry_;
  Clock::time_point nextTick_;
  State state_ = State::sleeping;
  char peeked_ = 0;  // where the hang-up watch peeks
  // A freeze makes every handler pending at that moment stale.
  bool frozen_ = false;
  std::uint64_t epoch_ = 0;
  // Set by the joining task, on any loop; the wait sees it when it wakes.
  std::atomic<bool> joined_{false};
  // A joining task of another loop waits on its hand-off (made on its own
  // loop) for the socket; whichever of the two comes first waits here, on
  // the client's loop, for the other.
  struct HandOff {
    explicit HandOff(const asio::any_io_executor& joinerLoop)
        : arrived(joinerLoop, asio::steady_timer::time_point::max()) {}
    struct Result {
      error_code error;
      ReleasedSocket socket;
    };
    asio::steady_timer arrived;  // cancelled, on the joiner's loop, once result is set
    Result result;
  };
  std::shared_ptr<HandOff> handOff_;
  std::optional<HandOff::Result> released_;
};

}  // namespace relay
