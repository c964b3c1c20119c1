#include "relay/waiting_room.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/log.hpp"
#include "relay/frame.hpp"
#include "relay/room_table.hpp"

namespace relay {

WaitingRoom::WaitingRoom(Conn conn, Admission::Ticket ticket, std::string remote, std::string room,
                         const Timings& timings, RoomTable& table)
    : conn_(std::move(conn)),
      ticket_(std::move(ticket)),
      remote_(std::move(remote)),
      room_(std::move(room)),
      timings_(timings),
      table_(table),
      wake_(conn_.socket().get_executor(), timings.clock) {}

// A descriptor released that no joining task received is closed here.
WaitingRoom::~WaitingRoom() {
  if (released_ && !released_->error && released_->socket.descriptor >= 0) {
    ::close(released_->socket.descriptor);
  }
}

void WaitingRoom::start() {
  const auto now = timings_.clock.now();
  adopt((now + timings_.roomTTL).time_since_epoch().count(),
        (now + timings_.keepAlivePeriod).time_since_epoch().count());
}

void WaitingRoom::adopt(std::int64_t expiry, std::int64_t nextTick) {
  expiry_ = Clock::time_point(Clock::duration(expiry));
  nextTick_ = Clock::time_point(Clock::duration(nextTick));
  sleep();
  // Posted, so that the room's "created" line comes first.
  asio::post(wake_.get_executor(), [self = shared_from_this(), epoch = epoch_] {
    if (epoch == self->epoch_) self->watchForHangUp();
  });
}

std::optional<CarriedRoom> WaitingRoom::freeze() {
  if (state_ == State::over || joined_ || frozen_) return std::nullopt;
  frozen_ = true;
  ++epoch_;
  wake_.cancel();
  error_code ignored;
  conn_.socket().cancel(ignored);  // the hang-up watch, or a slow keep-alive's wait
  conn_.clearDeadlines();
  return CarriedRoom{conn_.socket().native_handle(),
                     remote_,
                     room_,
                     expiry_.time_since_epoch().count(),
                     nextTick_.time_since_epoch().count(),
                     ticket_.address()};
}

// A keep-alive byte a slow write was waiting to send is dropped: the next
// one is due by the rhythm anyway.
void WaitingRoom::thaw() {
  if (!frozen_) return;
  frozen_ = false;
  state_ = State::sleeping;
  sleep();
  asio::post(wake_.get_executor(), [self = shared_from_this(), epoch = epoch_] {
    if (epoch == self->epoch_) self->watchForHangUp();
  });
}

void WaitingRoom::abandon() {
  if (state_ == State::over) return;
  state_ = State::over;
  ++epoch_;
  wake_.cancel();
  table_.unlist(*this);
  ticket_.release();
  error_code ignored;
  const int descriptor = conn_.socket().release(ignored);
  if (descriptor >= 0) ::close(descriptor);
}

// A client that hangs up while it waits is noticed at once, not a keep-alive
// period or two later, so that no joiner is paired with a closed connection.
// The watch is a peek: bytes the client sends early stay for its partner.
// Asio tries it at once and, when nothing is there, waits for the socket
// within the registration it already has. Closing, releasing or moving the
// socket cancels it first.
void WaitingRoom::watchForHangUp() {
  conn_.socket().async_receive(
      asio::buffer(&peeked_, 1), MSG_PEEK,
      [self = shared_from_this(), epoch = epoch_](const error_code& error, std::size_t) {
        if (epoch == self->epoch_) self->checkForHangUp(error);
      });
}

void WaitingRoom::checkForHangUp(const error_code& error) {
  try {
    onPeeked(error);
  } catch (...) {
    failed(std::current_exception());
  }
}

// With bytes there the watch stops, and a failed keep-alive notices a later
// hang-up. A room a joiner has taken is left to the wake that hands it over.
void WaitingRoom::onPeeked(const error_code& error) {
  if (state_ == State::over || error == asio::error::operation_aborted || joined_) return;
  if (error == asio::error::eof) {
    pingFailed(eofError());
  } else if (error) {
    pingFailed(Error::fromCode(error));
  }
}

// The done signal always wins: once a joining task has taken the room,
// nothing more is written, and the socket goes to that task.
bool WaitingRoom::ended() {
  if (state_ == State::over) return true;
  if (!joined_) return false;
  finish();
  return true;
}

// Wake-ups fall on a grid of a sixtieth of the keep-alive period (50 ms in
// production), so that the rooms of a crowd share one wake of their loop per
// grid step instead of waking it once each: the wake, not the byte, is what
// a keep-alive costs. A byte is at most one step late and the cadence does
// not drift, since the next tick counts from the last one due.
WaitingRoom::Clock::time_point WaitingRoom::onGrid(Clock::time_point due) const {
  const auto step = std::max<Clock::duration>(timings_.keepAlivePeriod / 60, Clock::duration(1));
  const auto sinceEpoch = due.time_since_epoch();
  return Clock::time_point((sinceEpoch + step - Clock::duration(1)) / step * step);
}

void WaitingRoom::sleep() {
  if (ended()) return;
  state_ = State::sleeping;
  wake_.expires_at(onGrid(std::min(nextTick_, expiry_)));
  wake_.async_wait([self = shared_from_this(), epoch = epoch_](error_code) {
    if (epoch != self->epoch_) return;
    try {
      self->onWake();
    } catch (...) {
      self->failed(std::current_exception());
    }
  });
}

void WaitingRoom::onWake() {
  if (ended()) return;
  const auto now = timings_.clock.now();
  if (now >= expiry_) {
    log::printf("[{}] room {} TTL expired", remote_, log::roomName(room_));
    finish();
    return;
  }
  if (now < nextTick_) {
    sleep();
    return;
  }
  // A slow write does not make ticks pile up: at most one is ever due.
  nextTick_ = std::max(nextTick_ + timings_.keepAlivePeriod, now);

  const ssize_t sent =
      ::send(conn_.socket().native_handle(), &keepAliveByte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent == 1) {
    sleep();
  } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
    state_ = State::writingKeepAlive;
    asio::co_spawn(wake_.get_executor(), slowKeepAlive(),
                   [self = shared_from_this(), epoch = epoch_](const std::exception_ptr& error) {
                     if (error && epoch == self->epoch_) self->failed(error);
                   });
  } else {
    pingFailed(
        Error::fromCode(error_code(sent < 0 ? errno : EPIPE, boost::system::system_category())));
  }
}

// The client's receive window and our send buffer are full: wait for room,
// at most the keep-alive write deadline.
awaitable<void> WaitingRoom::slowKeepAlive() {
  const auto self = shared_from_this();
  const auto epoch = epoch_;
  conn_.setWriteDeadline(timings_.keepAliveWrite);
  const auto [bytes, error] = co_await conn_.writeAll(asio::buffer(&keepAliveByte, 1));
  if (epoch != epoch_) co_return;  // frozen for a live upgrade meanwhile
  conn_.clearDeadlines();
  if (state_ == State::over) co_return;  // closed by a drain meanwhile
  if (error) {
    pingFailed(Error::fromCode(error));
  } else {
    sleep();
  }
}

void WaitingRoom::pingFailed(const Error& error) {
  // The room goes first: a client that reads this line and comes back at
  // once must find the room free.
  finish();
  log::printf("[{}] ping failed, removing room {}: {}", remote_, log::roomName(room_),
              error.message());
}

// A step of the wait that throws ends the wait as a failed keep-alive does.
void WaitingRoom::failed(const std::exception_ptr& error) {
  log::exception("[" + remote_ + "] connection failed", error);
  finish();
}

// Ends the wait: a room still in the table is removed and its client
// closed; a room a joining task took hands that task its socket.
void WaitingRoom::finish() {
  if (state_ == State::over) return;
  state_ = State::over;
  if (table_.unlist(*this)) {
    ticket_.release();
    conn_.close();
    return;
  }
  auto& socket = conn_.socket();
  error_code error;
  socket.cancel(error);  // the hang-up watch, before the descriptor leaves
  const ReleasedSocket released = releaseSocket(socket, error);
  released_ = HandOff::Result{error, released};
  handOver();
}

// Once both the joining task's hand-off and the released socket are here,
// the socket goes into it and the task is woken on its own loop.
void WaitingRoom::handOver() {
  if (!handOff_ || !released_) return;
  handOff_->result = *std::exchange(released_, std::nullopt);
  const auto handOff = std::move(handOff_);
  asio::post(handOff->arrived.get_executor(), [handOff] { handOff->arrived.cancel(); });
}

void WaitingRoom::closeForDrain() {
  asio::post(wake_.get_executor(), [self = shared_from_this()] {
    self->state_ = State::over;
    self->wake_.cancel();
    self->ticket_.release();
    self->conn_.close();
  });
}

awaitable<error_code> WaitingRoom::join(tcp::socket& into) {
  joined_ = true;
  if (wake_.get_executor() == into.get_executor() && state_ == State::sleeping) {
    // Both clients live on this loop, so the wait is asleep between two
    // keep-alive bytes (nothing of it ran since the room was taken): take
    // the socket here, with no hand-over between loops.
    state_ = State::over;
    wake_.cancel();
    error_code ignored;
    conn_.socket().cancel(ignored);  // the hang-up watch, before the socket moves
    into = std::move(conn_.socket());
    co_return error_code{};
  }
  // Wakes the wait, which sees joined_ and releases the socket, unless it
  // has ended already (then the socket is here) or is writing a keep-alive
  // byte (then it releases the socket once the byte is out). The hand-off
  // lives for this join only: a waiting room holds nothing for it.
  auto handOff = std::make_shared<HandOff>(into.get_executor());
  asio::post(wake_.get_executor(), [self = shared_from_this(), handOff] {
    self->handOff_ = handOff;
    self->wake_.cancel();
    self->handOver();
  });
  co_await handOff->arrived.async_wait(asTuple);  // cancelled once the socket is there
  auto [error, released] = handOff->result;
  if (!error) {
    assignReleased(into, released, error);
    if (error) ::close(released.descriptor);
  }
  co_return error;
}

}  // namespace relay
