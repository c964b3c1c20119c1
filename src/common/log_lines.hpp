// The log lines that operators' tools and the tests look for, each built in
// one place. A room's name is shown as log::roomName shows it. Each line has
// a shorter form, its part that a reader who does not know the addresses or
// counts can still wait for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace relay::log_lines {

// "Room-based relay server listening on ADDR"
inline constexpr std::string_view listeningPrefix = "Room-based relay server listening on ";
std::string listening(std::string_view addr);

// "[ADDRESS] created room NAME, waiting for pair"; the short form leaves
// out "[ADDRESS] ".
std::string createdRoom(std::string_view remote, std::string_view room);
std::string createdRoom(std::string_view room);

// "[room NAME] paired: FIRST <-> SECOND"; the short form ends after "paired: ".
std::string paired(std::string_view room, std::string_view first, std::string_view second);
std::string paired(std::string_view room);

// "[room NAME] relay done: sent=S, received=R"; the short form ends after
// "relay done: ".
std::string relayDone(std::string_view room, std::uint64_t sent, std::uint64_t received);
std::string relayDone(std::string_view room);

}  // namespace relay::log_lines
