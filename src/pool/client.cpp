/*
 * Start makes the first attempt on the caller's thread; run then sleeps on wake_ until each tick
 * and calls registerOnce again. An attempt gathers the load figures, encodes them, posts them to
 * poolURL_ + "/relays" and decodes the reply, whose evictionIn is logged but does not change the
 * schedule. A failed attempt is logged and given up, so the next tick serves as the retry. mutex_
 * guards just the two flags; statsFunc_ is read without it and so has to be set before Start.
 */
#include "pool/client.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "http/http.hpp"
#include "settings.hpp"

namespace relay::pool {
namespace {

using Json = nlohmann::json;

// Reads the members of RegisterResponse from the top-level object, keeping the
// last well-typed value of each; the result counts only if the whole first
// value is well-formed.
class ResponseReader final : public nlohmann::json_sax<Json> {
 public:
  std::optional<bool> ok;
  std::optional<std::int64_t> evictionIn;

  bool null() override { return value(); }
  bool boolean(bool v) override {
    if (isPending(Field::ok)) ok = v;
    return value();
  }
  bool number_integer(number_integer_t v) override {
    if (isPending(Field::evictionIn)) evictionIn = v;
    return value();
  }
  bool number_unsigned(number_unsigned_t v) override {
    // The parser reports integers without a minus sign here and negative ones to number_integer,
    // so evictionIn needs both. Values above 9223372036854775807 are passed over, as they do not
    // fit the field.
    if (isPending(Field::evictionIn) &&
        v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      evictionIn = static_cast<std::int64_t>(v);
    }
    return value();
  }
  // Fractions, exponents and integers too large for 64 bits all arrive here.
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    // Depth 1 is directly inside the outermost value, so {"a":{"ok":true}} leaves ok unset.
    if (depth_ == 1) pending_ = match(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Field { none, ok, evictionIn };

  static Field match(std::string_view name) {
    if (name == "ok") return Field::ok;
    if (name == "evictionIn") return Field::evictionIn;
    if (equalsNoCase(name, "ok")) return Field::ok;
    if (equalsNoCase(name, "evictionIn")) return Field::evictionIn;
    return Field::none;
  }
  bool isPending(Field field) const { return depth_ == 1 && pending_ == field; }
  bool value() {
    if (depth_ == 1) pending_ = Field::none;
    return true;
  }
  bool open() {
    // Has to precede the depth change, because value clears pending_ only at depth 1: in
    // {"ok":[true]} the array uses up the key, and the true at depth 2 finds nothing pending.
    value();  // an object or array is the wrong kind for either member
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  Field pending_ = Field::none;
};

}  // namespace

std::string encodeRegisterRequest(const RegisterRequest& request) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["address"] = request.Address;
  if (!request.Region.empty()) body["region"] = request.Region;
  if (request.Sessions != 0) body["sessions"] = request.Sessions;
  if (request.BytesRelayed != 0) body["bytesRelayed"] = request.BytesRelayed;
  // The address comes unchanged from the command line and need not be UTF-8.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

RegisterResponse decodeRegisterResponse(std::string_view body) {
  RegisterResponse response;
  ResponseReader reader;
  bool wellFormed = false;
  try {
    wellFormed = Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json,
                                 /*strict=*/false);
  } catch (const std::exception&) {
    wellFormed = false;
  }
  // Members read before the error are discarded too: {"ok":true, cut off there, gives OK = false.
  if (!wellFormed) return response;
  if (reader.ok) response.OK = *reader.ok;
  if (reader.evictionIn) response.EvictionIn = *reader.evictionIn;
  return response;
}

std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point tick,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::milliseconds period) {
  auto next = tick + period;
  // Whole periods are added without passing now. With a period of 240 s, tick 0 and now 500, next
  // is 240, one more period fits, and the result is 480: due at once, with 720 to follow. The
  // period must not be zero, as it is the divisor.
  if (next <= now) next += (now - next) / period * period;
  return next;
}

Registrar::Registrar(std::string poolURL, std::string address, std::string region,
                     RegistrarOptions options)
    : poolURL_(poolURL.empty() ? std::string(settings::DefaultPoolURL) : std::move(poolURL)),
      address_(std::move(address)),
      region_(std::move(region)),
      options_(std::move(options)) {}

// The task's closure holds a reference, so while run is going this cannot be reached: dropping the
// owner's reference without calling Stop leaves the registrations running. The join therefore
// waits only for a thread that has already left run.
Registrar::~Registrar() {
  if (!task_.joinable()) return;
  // The task may drop the last reference itself, as it ends.
  if (task_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself, and destroying a std::thread that is still joinable would
    // terminate the process.
    task_.detach();
  } else {
    task_.join();
  }
}

void Registrar::SetStatsFunc(StatsFunc statsFunc) { statsFunc_ = std::move(statsFunc); }

void Registrar::Start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  // Runs with the mutex released, so that Stop need not wait for an exchange.
  registerOnce();
  // The task shares the registrar with its owner; whichever lets go last ends it.
  task_ = std::thread([self = shared_from_this()]() mutable {
    self->run();
    self.reset();
  });
}

void Registrar::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the change cannot fall between the task's check of stopped_ and its
    // going to sleep, where the notification would be lost.
    stopped_ = true;
  }
  wake_.notify_all();
}

void Registrar::run() {
  const auto period = options_.timings.period;
  auto tick = std::chrono::steady_clock::now() + period;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      // The predicate is tested before sleeping, so a Stop made during an attempt ends the loop
      // here without another one.
      if (wake_.wait_until(lock, tick, [this] { return stopped_; })) return;
    }
    registerOnce();
    // Stepping from the scheduled tick, not from now, keeps the length of the attempts from adding
    // up to a drift.
    tick = nextTick(tick, std::chrono::steady_clock::now(), period);
  }
}

void Registrar::registerOnce() {
  RegisterRequest body;
  body.Address = address_;
  body.Region = region_;
  if (statsFunc_) {
    const auto [sessions, bytesRelayed] = statsFunc_();
    body.Sessions = sessions;
    body.BytesRelayed = bytesRelayed;
  }

  http::Request request;
  request.url = poolURL_ + "/relays";
  if (Error err = http::checkURL(request.url)) {
    log::printf("[pool] register request error: {}", err.message());
    return;
  }
  request.postBody = encodeRegisterRequest(body);
  // "Expect:" only keeps libcurl from adding its own header for larger bodies.
  request.headers = {"Content-Type: application/json", "Expect:"};
  request.wantBody = [](long status) { return status == 200; };

  http::Options options;
  options.timeout = options_.timings.deadline;
  options.connectTimeout = options_.timings.deadline;
  options.proxyFromEnvironment = true;
  options.caFile = options_.caFile;
  options.resolve = options_.resolve;

  const http::Response response = http::perform(request, options);
  // An exchange can fail after its headers came, so the status is still judged then; only missing
  // headers count as no answer.
  if (!response.headersReceived) {
    log::printf("[pool] register failed ({}): {}", poolURL_, response.error.message());
    return;
  }
  if (response.status != 200) {
    log::printf("[pool] register returned {}", response.status);
    return;
  }
  // A body cut short by the deadline counts as undecodable.
  const RegisterResponse reply =
      response.error ? RegisterResponse{} : decodeRegisterResponse(response.body);
  log::printf("[pool] registered {} (evictionIn={}s)", address_, reply.EvictionIn);
}

std::shared_ptr<Registrar> NewRegistrar(std::string poolURL, std::string address,
                                        std::string region) {
  return NewRegistrar(std::move(poolURL), std::move(address), std::move(region),
                      RegistrarOptions{});
}

std::shared_ptr<Registrar> NewRegistrar(std::string poolURL, std::string address,
                                        std::string region, RegistrarOptions options) {
  // The constructor is private, which rules out make_shared. Shared ownership from the outset is
  // what shared_from_this in Start relies on.
  return std::shared_ptr<Registrar>(
      new Registrar(std::move(poolURL), std::move(address), std::move(region), std::move(options)));
}

}  // namespace relay::pool
