// Registration of this relay with a pool service: one POST at start and then
// one every period, from a thread of its own, until stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace relay::pool {

// Sessions active now, bytes relayed since the process started.
using StatsFunc = std::function<std::pair<std::int64_t, std::int64_t>()>;

// The body of a registration. Empty and zero members are left out.
struct RegisterRequest {
  std::string Address;
  std::string Region;
  std::int64_t Sessions = 0;
  std::int64_t BytesRelayed = 0;
};

// The part of the pool's reply that is read.
struct RegisterResponse {
  bool OK = false;
  std::int64_t EvictionIn = 0;
};

// Timing of the registrar; the defaults are the production values.
struct Timings {
  std::chrono::milliseconds deadline{10'000};  // one whole exchange, body included
  std::chrono::milliseconds period{240'000};   // between the starts of attempts
};

struct RegistrarOptions {
  Timings timings;
  // For tests: roots to trust instead of the system's, and pinned name
  // lookups ("host:port:addr[,addr]").
  std::string caFile;
  std::vector<std::string> resolve;
};

class Registrar : public std::enable_shared_from_this<Registrar> {
 public:
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;
  ~Registrar();

  // Sets the source of the load figures; call before Start.
  void SetStatsFunc(StatsFunc statsFunc);

  // Registers once in the calling thread, then starts the periodic task and
  // returns. Later calls do nothing.
  void Start();

  // Wakes the task, which ends; an attempt under way still runs to its end.
  // Returns at once.
  void Stop();

  const std::string& poolURL() const { return poolURL_; }

 private:
  friend std::shared_ptr<Registrar> NewRegistrar(std::string, std::string, std::string,
                                                 RegistrarOptions);
  Registrar(std::string poolURL, std::string address, std::string region, RegistrarOptions options);

  // One registration attempt ("register" is a keyword in C++).
  void registerOnce();
  // The periodic task.
  void run();

  const std::string poolURL_;
  const std::string address_;
  const std::string region_;
  const RegistrarOptions options_;
  StatsFunc statsFunc_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;  // guarded by mutex_
  bool started_ = false;  // guarded by mutex_
  std::thread task_;
};

// An empty poolURL means settings::DefaultPoolURL. Nothing is sent yet.
std::shared_ptr<Registrar> NewRegistrar(std::string poolURL, std::string address,
                                        std::string region);
std::shared_ptr<Registrar> NewRegistrar(std::string poolURL, std::string address,
                                        std::string region, RegistrarOptions options);

// Compact JSON: members in field order, texts with invalid UTF-8 carried as
// U+FFFD. Never fails.
std::string encodeRegisterRequest(const RegisterRequest& request);

// Decodes the first JSON value of body and ignores what follows. Member names
// match exactly, else regardless of case; a member that is missing or of the
// wrong kind leaves its field at zero. Never fails.
RegisterResponse decodeRegisterResponse(std::string_view body);

// Fixed-rate schedule: the tick after `tick`, given that the attempt it
// started ended at `now`. Ticks that passed meanwhile collapse into one that is
// due at once; the rest are dropped.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point tick,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::milliseconds period);

}  // namespace relay::pool
