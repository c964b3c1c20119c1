// The metrics a process serves: any unit contributes its families through a
// collector, a function called on every scrape that writes them out. A
// collector reads its unit's figures as they are at that moment; nothing is
// stored here between scrapes.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/exposition.hpp"

namespace relay::metrics {

using Collector = std::function<void(Exposition&)>;

class Registry {
 public:
  // Collectors run in the order they were added, on the scraping thread; each
  // must be safe to call from there while its unit works.
  void add(Collector collector);

  // The whole exposition text.
  std::string render() const;

 private:
  mutable std::mutex mu_;  // guards collectors_
  std::vector<Collector> collectors_;
};

}  // namespace relay::metrics
