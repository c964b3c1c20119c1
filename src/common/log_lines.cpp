#include "common/log_lines.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace relay::log_lines {

std::string listening(std::string_view addr) { return fmt::format("{}{}", listeningPrefix, addr); }

std::string createdRoom(std::string_view remote, std::string_view room) {
  return fmt::format("[{}] {}", remote, createdRoom(room));
}

std::string createdRoom(std::string_view room) {
  return fmt::format("created room {}, waiting for pair", log::roomName(room));
}

std::string paired(std::string_view room, std::string_view first, std::string_view second) {
  return fmt::format("{}{} <-> {}", paired(room), first, second);
}

std::string paired(std::string_view room) {
  return fmt::format("[room {}] paired: ", log::roomName(room));
}

std::string relayDone(std::string_view room, std::uint64_t sent, std::uint64_t received) {
  return fmt::format("{}sent={}, received={}", relayDone(room), sent, received);
}

std::string relayDone(std::string_view room) {
  return fmt::format("[room {}] relay done: ", log::roomName(room));
}

}  // namespace relay::log_lines
