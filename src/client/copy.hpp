// The two directions of a paired session: standard input to the relay and the
// relay to standard output, until the relay closes the connection.
//
// The relay ends the whole pair when either side ends, after delivering what
// came before. So when the input ends after at least one byte, the sending
// side of the socket is shut down (the partner gets everything, then the
// relay closes); an input that ends before any byte leaves the socket open,
// and the session only receives until the relay closes it.
//
// How the session ended, as far as this side can tell:
// - the relay closed after this side's own input ended and was sent, or the
//   input was empty, or it is a terminal nobody typed on: a clean end;
// - the relay closed while the input had not ended or still held bytes, read
//   or not: the partner left (or was cut off) before this side finished, so
//   what it still had to send is lost;
// - the connection failed (reset, time-out): the session was cut.
// A side that only receives cannot tell a partner that finished from one that
// was killed: the relay closes both the same way.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace relay::client {

struct Transfer {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
};

enum class Ending { clean, partnerLeft, connectionLost, inputFailed, outputFailed };

struct Outcome {
  Ending ending = Ending::clean;
  std::string detail;  // the system's error text where one applies
};

struct CopyHooks {
  // Before each write to the output, after each read from the input
  // (the progress display steps aside when either is its terminal).
  std::function<void()> beforeOutput;
  std::function<void()> afterInput;
};

// Copies until the relay closes socket (a connected, blocking TCP socket).
// The input is read by a thread of its own that may stay blocked in its read
// after this returns (a terminal nobody types on); it touches nothing of the
// caller's once this has returned.
Outcome copySession(int socket, int input, int output, Transfer& transfer, CopyHooks hooks);

// Where the input stands, looked at without reading from it or waiting.
enum class InputState {
  holdsBytes,  // bytes ready to be read (a regular file before its end)
  idle,        // nothing ready, not at its end (an open pipe or terminal)
  atEnd,       // at its end, closed, or nothing more can be told
};
InputState inputState(int input);

// One line for the user, "" for a clean end.
std::string describe(const Outcome& outcome);

}  // namespace relay::client
