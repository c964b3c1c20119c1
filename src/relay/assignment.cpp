#include "relay/assignment.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "protocol/protocol.hpp"
#include "relay/cluster.hpp"
#include "relay/handshake_io.hpp"

namespace relay {
namespace {

std::string answerFor(const std::string& key, const std::string& remote, const Cluster* cluster,
                      LoopCounters& counters) {
  if (!cluster) {
    log::printf("[{}] assign: cluster not configured", remote);
    counters.count(AssignOutcome::unsupported);
    return std::string(protocol::assignNotSupported);
  }
  auto [chosen, error] = cluster->Assign(key);
  if (error) {
    log::printf("[{}] assign({}): {}", remote, log::escape(key), error.message());
    counters.count(AssignOutcome::error);
    return std::string(protocol::errorPrefix) + error.message();
  }
  counters.count(AssignOutcome::assigned);
  log::printf("[{}] assign({}) → {} (healthy={})", remote, log::escape(key), chosen,
              listText(cluster->Healthy()));
  return std::string(protocol::assigned) + chosen;
}

}  // namespace

// The strings are taken by value because they must survive the coroutine's suspension; cluster and
// counters are not copied and must outlive it.
awaitable<void> answerAssignment(Conn conn, std::string key, std::string remote,
                                 const Cluster* cluster, LoopCounters& counters,
                                 std::chrono::milliseconds deadline) {
  co_await reply(conn, answerFor(key, remote, cluster, counters), deadline);
  conn.close();
}

}  // namespace relay
