// The words of the handshake, as the relay and its clients write and read
// them: every request, every reply and every refusal a client may hear.
// Each travels as one frame (relay/frame.hpp).
#pragma once

#include <string_view>

namespace relay::protocol {

// Requests: a prefix, then the room name, the password or the room to place.
inline constexpr std::string_view roomRequest = "room:";
inline constexpr std::string_view authRequest = "auth:";
inline constexpr std::string_view assignRequest = "assign:";

// Replies.
inline constexpr std::string_view authRequired = "auth-required";
inline constexpr std::string_view ok = "ok";
inline constexpr std::string_view paired = "paired";
inline constexpr std::string_view assigned = "assigned:";  // then host:port

// Refusals: "error:" and the reason. A refusal ends the connection.
inline constexpr std::string_view errorPrefix = "error:";
inline constexpr std::string_view invalidMessage = "error:invalid message";
inline constexpr std::string_view emptyRoomName = "error:empty room name";
inline constexpr std::string_view authFailed = "error:auth failed";
inline constexpr std::string_view lockedOut = "error:too many wrong passwords from this address";
inline constexpr std::string_view serverBusy = "error:server busy";
inline constexpr std::string_view tooManyConnections =
    "error:too many connections from this address";
inline constexpr std::string_view tooManyRooms = "error:too many rooms from this address";
inline constexpr std::string_view budgetSpent = "error:transfer budget spent";
inline constexpr std::string_view assignNotSupported = "error:assign not supported";

}  // namespace relay::protocol
