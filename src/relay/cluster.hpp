// A cluster of relays: the healthy list from which assignment requests are
// answered. A key always maps to the same relay while the list stays the same.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace relay {

class Cluster {
 public:
  // The relay chosen for key by CRC-32 of its bytes, or "no healthy relay".
  std::pair<std::string, Error> Assign(std::string_view key) const;

  // A copy of the healthy list, in order.
  std::vector<std::string> Healthy() const;

  // Publishes a new healthy list as a whole; lists already taken by Assign
  // stay unchanged.
  void setHealthy(std::vector<std::string> healthy);

 private:
  using List = std::vector<std::string>;
  std::shared_ptr<const List> snapshot() const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const List> healthy_ = std::make_shared<const List>();
};

}  // namespace relay
