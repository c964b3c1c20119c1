// The room table's one rule, asked before "ok" (check) and after it (enter):
// both see the same joins, limits and drain.
#include "relay/room_table.hpp"

#include <gtest/gtest.h>

#include "relay/waiting_room.hpp"
#include "support/relay_harness.hpp"

namespace relay::test {
namespace {

class RoomTableTest : public ::testing::Test {
 protected:
  Admission::Ticket admit() {
    auto verdict = admission_.admit(asio::ip::make_address("192.0.2.1"));
    EXPECT_FALSE(verdict.refused);
    return std::move(verdict.ticket);
  }
  Conn conn() { return Conn(tcp::socket(io_)); }

  asio::io_context io_;
  const Timings timings_ = shortTimings();
  Admission admission_{{.roomsPerAddress = 1}};
  RoomTable table_{timings_};
};

TEST_F(RoomTableTest, CheckAndEnterAgreeOnCreatingJoiningAndTheRoomLimit) {
  auto firstTicket = admit();
  auto first = conn();
  EXPECT_FALSE(table_.check("one", firstTicket));
  const auto created = table_.enter("one", first, firstTicket, "first");
  ASSERT_TRUE(created.created);
  EXPECT_EQ(table_.size(), 1U);

  auto otherTicket = admit();
  auto other = conn();
  EXPECT_EQ(table_.check("two", otherTicket), RoomRefusal::roomsPerAddress);
  EXPECT_EQ(table_.enter("two", other, otherTicket, "other").refused, RoomRefusal::roomsPerAddress);
  EXPECT_FALSE(table_.check("one", otherTicket));  // joining takes no room of its own
  const auto joined = table_.enter("one", other, otherTicket, "other");
  EXPECT_EQ(joined.joined, created.created);
  EXPECT_EQ(table_.size(), 0U);
  EXPECT_FALSE(table_.unlist(*created.created));  // taken: no longer the table's
}

TEST_F(RoomTableTest, DrainTakesEveryRoomAndRefusesWithTheBusyReply) {
  auto ticket = admit();
  auto waiting = conn();
  ASSERT_TRUE(table_.enter("one", waiting, ticket, "first").created);
  EXPECT_EQ(table_.takeAll().size(), 1U);

  auto lateTicket = admit();
  auto late = conn();
  EXPECT_EQ(table_.check("one", lateTicket), RoomRefusal::draining);
  EXPECT_EQ(table_.enter("one", late, lateTicket, "late").refused, RoomRefusal::draining);
  EXPECT_EQ(table_.size(), 0U);
  EXPECT_EQ(refusalReply(RoomRefusal::draining), "error:server busy");
  EXPECT_FALSE(limitOf(RoomRefusal::draining));  // a drain is no limit: not counted
  EXPECT_EQ(limitOf(RoomRefusal::roomsPerAddress), Limit::roomsPerAddress);
}

}  // namespace
}  // namespace relay::test
