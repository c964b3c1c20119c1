// relay-pair-check HOST:PORT
//
// Two clients name the same room at a running relay, wait for "paired", then
// send a few bytes each way and check they arrive unchanged. Exits 0 when they
// do, 1 with one line on stderr saying what went wrong. Plain sockets, so it
// depends on nothing it checks.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// The one exception type main catches: whatever goes wrong with a connection or an answer ends as
// its message on stderr and exit status 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Client {
 public:
  Client(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // No address family is asked for, so the host may be IPv4 or IPv6; the first result is the one
    // used.
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
      throw Failure("cannot resolve " + host);
    }
    fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The connect is skipped when there is no socket, and the list is freed only afterwards
    // because the address lies inside it.
    const bool connected = fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    if (!connected) throw Failure("connect " + host + ":" + port + ": " + std::strerror(errno));
    const timeval limit{10, 0};  // a relay that stalls fails the check instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  // A copy would close the same descriptor a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { ::close(fd_); }

  void send(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a broken
      // connection into an error to report, where SIGPIPE would end the process silently.
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw Failure(std::string("send: ") + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
  }

  void sendFrame(const std::string& payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    // Big-endian length: a payload of 20 bytes gets the header 00 00 00 14.
    std::string header = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                          static_cast<char>(size >> 8), static_cast<char>(size)};
    send(header + payload);
  }

  std::string receive(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::recv(fd_, bytes.data() + done, size - done, 0);
      // Zero means an orderly close and sets no errno, so it has its own message; a time-out comes
      // back negative.
      if (n == 0) throw Failure("the relay closed the connection");
      if (n < 0) throw Failure(std::string("receive: ") + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
    return bytes;
  }

  // The next frame's payload; keep-alive bytes (0x01) before its header are skipped.
  std::string readFrame() {
    std::string first = receive(1);
    while (first[0] == '\x01') first = receive(1);
    const std::string header = first + receive(3);
    std::uint32_t size = 0;
    for (const char c : header) size = (size << 8) | static_cast<unsigned char>(c);
    // Checked before receive() allocates that much. Should the stream be out of step and the text
    // "byte" be read as a header, the length would be 1652126821 and fail here.
    if (size == 0 || size > 4096) throw Failure("bad frame length " + std::to_string(size));
    return receive(size);
  }

  void expectFrame(const std::string& wanted) {
    const std::string got = readFrame();
    if (got != wanted) throw Failure("expected \"" + wanted + "\", got \"" + got + "\"");
  }

 private:
  int fd_ = -1;
};

// After pairing the bytes travel without frames, so the expected size decides how much to read; if
// fewer arrive, the receive time-out ends the wait.
void expectBytes(Client& to, const std::string& sent) {
  const std::string got = to.receive(sent.size());
  if (got != sent) throw Failure("relayed bytes changed: \"" + got + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  // Status 2 keeps a wrong call apart from a failed check, which exits 1.
  if (argc != 2) {
    std::fprintf(stderr, "usage: relay-pair-check HOST:PORT\n");
    return 2;
  }
  const std::string target = argv[1];
  // Splitting at the last colon leaves those inside an IPv6 host alone: ::1:7000 gives ::1 and
  // 7000.
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "relay-pair-check: HOST:PORT expected, got %s\n", target.c_str());
    return 2;
  }
  try {
    const std::string host = target.substr(0, colon);
    const std::string port = target.substr(colon + 1);
    // The process id keeps checks running side by side on one machine out of each other's room.
    const std::string room = "room:pair-check-" + std::to_string(::getpid());
    Client first(host, port);
    first.sendFrame(room);
    // Waiting for this answer before the second client connects settles which of the two is first
    // in the room.
    first.expectFrame("ok");
    Client second(host, port);
    second.sendFrame(room);
    second.expectFrame("ok");
    first.expectFrame("paired");
    second.expectFrame("paired");

    const std::string there = "bytes from the first client\n";
    // The explicit length carries the string past its zero byte, where a plain literal would end
    // after "and". The 0x01 must arrive as data, since receive() skips no keep-alives.
    const std::string back = std::string("and\0binary\x01\xff back", 17);
    first.send(there);
    expectBytes(second, there);
    second.send(back);
    expectBytes(first, back);
    std::printf("paired through %s; %zu and %zu bytes relayed\n", target.c_str(), there.size(),
                back.size());
    return 0;
  } catch (const Failure& failure) {
    std::fprintf(stderr, "relay-pair-check: %s\n", failure.what());
    return 1;
  }
}
