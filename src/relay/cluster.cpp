/*
 * Answers from an immutable list behind a shared pointer: snapshot holds the lock just long enough
 * to copy the pointer, setHealthy to replace it.
 */
#include "relay/cluster.hpp"

#include <zlib.h>

#include <mutex>

namespace relay {

std::shared_ptr<const Cluster::List> Cluster::snapshot() const {
  std::shared_lock lock(mu_);
  return healthy_;
}

std::pair<std::string, Error> Cluster::Assign(std::string_view key) const {
  const auto list = snapshot();
  if (list->empty()) return {"", Error("no healthy relay")};
  const auto checksum = ::crc32_z(0L, reinterpret_cast<const Bytef*>(key.data()), key.size());
  // With three relays, checksum 10 gives 10 % 3 = 1, the second; the empty check above prevents a
  // division by zero.
  return {(*list)[checksum % list->size()], {}};
}

std::vector<std::string> Cluster::Healthy() const { return *snapshot(); }

void Cluster::setHealthy(std::vector<std::string> healthy) {
  auto list = std::make_shared<const List>(std::move(healthy));
  std::unique_lock lock(mu_);
  healthy_ = std::move(list);
}

}  // namespace relay
