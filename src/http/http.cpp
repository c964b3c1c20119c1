/*
 * Runs one blocking HTTP exchange for each call to perform, on a fresh libcurl easy handle, and
 * returns status, body and error together in a Response. perform initialises libcurl, checks the
 * URL, sets the options through Setter and then hands control to libcurl, which calls onHeader
 * with header lines and onBody with body data. Both callbacks work on one Exchange on perform's
 * stack: onHeader decides when the final response has begun and whether its body is wanted, and
 * onBody acts on that decision.
 */
#include "http/http.hpp"

#include <curl/curl.h>

#include <boost/asio/error.hpp>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/text.hpp"

namespace relay::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// State of one exchange, shared with libcurl's callbacks.
struct Exchange {
  // Borrowed from perform, which owns the handle; onHeader needs it to ask for the status.
  CURL* handle = nullptr;
  const Request* request = nullptr;
  bool followRedirects = true;
  // Of the response whose headers are being read.
  bool hasLocation = false;
  // Of the final response.
  bool headersReceived = false;
  // Stays true until onHeader has seen the final headers, so wantBody is not consulted for interim
  // responses.
  bool bodyWanted = true;
  bool bodyTooLarge = false;
  std::string body;
};

bool isBlank(std::string_view line) { return line == "\r\n" || line == "\n"; }

// Gets one header line at a time, the status line and the closing blank line included. The data is
// not null-terminated, so it is read only through a view of n bytes. The verdict on a response
// falls at its blank line, when status and Location are both known.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (startsWithNoCase(line, "HTTP/")) {
    // Without this reset, a 302 with a Location followed by a 304 without one would leave the 304
    // counted as a redirect, and headersReceived would not be set here.
    ex.hasLocation = false;  // a new response begins (after 1xx or a redirect)
  } else if (startsWithNoCase(line, "Location:")) {
    // Skips the 9 characters of "Location:". A value of blanks alone leaves hasLocation false, so
    // a 302 carrying it counts as final.
    const auto value = line.substr(9).find_first_not_of(" \t\r\n");
    ex.hasLocation = value != std::string_view::npos;
  } else if (isBlank(line)) {
    long status = 0;
    curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &status);
    // libcurl follows any 3xx that names a non-empty Location; such a
    // response, like an interim 1xx, is not the final one.
    const bool interim =
        status < 200 || (ex.followRedirects && status >= 300 && status < 400 && ex.hasLocation);
    if (!interim) {
      ex.headersReceived = true;
      // A request without a wantBody function takes every body. The answer is settled before
      // onBody gets the final response's first bytes.
      ex.bodyWanted = !ex.request->wantBody || ex.request->wantBody(status);
    }
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Returning less than n makes curl_easy_perform fail with a write error. An unwanted body that
  // does arrive therefore ends with response.error set, beside a valid status and headersReceived
  // true.
  if (!ex.bodyWanted) return 0;  // ends the exchange without reading on
  // A body of exactly maxBodyBytes is accepted. The flag lets perform tell this stop from other
  // write errors, which carry the same CURLcode.
  if (ex.body.size() + n > maxBodyBytes) {
    ex.bodyTooLarge = true;
    return 0;
  }
  ex.body.append(data, n);
  return n;
}

// Prefers the text libcurl wrote for this failure over the general one for the code. Only a
// timeout gets an error code, which is what makes Error::isTimeout true for it.
Error curlError(CURLcode code, const char* buffer) {
  std::string text = buffer[0] != '\0' ? std::string(buffer) : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return Error(std::move(text), boost::asio::error::timed_out);
  }
  return Error(std::move(text));
}

// Collects the first failure of a series of curl_easy_setopt calls.
class Setter {
 public:
  explicit Setter(CURL* handle) : handle_(handle) {}

  // curl_easy_setopt is variadic and converts nothing, so T must already be the type the option
  // expects: hence the 1L literals and the casts at the calls.
  template <typename T>
  void operator()(CURLoption option, T value) {
    // The first failure sticks and later options are skipped, so one check of result() after the
    // series is enough.
    if (failed_ != CURLE_OK) return;
    failed_ = curl_easy_setopt(handle_, option, value);
  }

  CURLcode result() const { return failed_; }

 private:
  CURL* handle_;
  CURLcode failed_ = CURLE_OK;
};

long millis(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

}  // namespace

Error globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // Runs once even when threads race here, and the others wait for it. The result is kept, so a
  // failed initialisation is reported to every later caller and not retried.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    return Error(std::string("libcurl initialisation: ") + curl_easy_strerror(result));
  }
  return {};
}

namespace {

// The parse error of a URL, if any, and whether it names its scheme.
std::pair<Error, bool> parseURL(const std::string& url) {
  UrlHandle parsed(curl_url());
  if (!parsed) return {Error("out of memory"), false};
  const CURLUcode code =
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code == CURLUE_OK) return {Error(), true};
  // A second try with guessing allowed separates a URL that merely lacks its scheme from a
  // malformed one: "example.com/x" fails the first call, passes this one and returns no error with
  // false.
  if (code == CURLUE_BAD_SCHEME &&
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK) {
    return {Error(), false};
  }
  return {Error("parse \"" + url + "\": " + curl_url_strerror(code)), false};
}

}  // namespace

// Drops the scheme flag, so "example.com/x" passes here although perform refuses it.
Error checkURL(const std::string& url) { return parseURL(url).first; }

Response perform(const Request& request, const Options& options) {
  Response response;
  if (Error err = globalInit()) {
    response.error = err;
    return response;
  }
  const auto [parseError, hasScheme] = parseURL(request.url);
  if (parseError) {
    response.error = parseError;
    return response;
  }
  // libcurl would guess "http" for a URL without a scheme; refuse it instead.
  if (!hasScheme) {
    response.error = Error("no scheme in URL \"" + request.url + "\"");
    return response;
  }

  EasyHandle handle(curl_easy_init());
  if (!handle) {
    response.error = Error("cannot create an HTTP handle");
    return response;
  }
  CURL* h = handle.get();
  // Zeroed so that curlError can tell from the first byte whether libcurl wrote a message.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Exchange ex;
  ex.handle = h;
  ex.request = &request;

  // libcurl keeps only a pointer to this list and to resolve, so both must live until
  // curl_easy_perform returns.
  HeaderList headers;
  for (const auto& header : request.headers) {
    // On failure the old list is untouched and still owned by headers. On success the result is
    // usually the same head, so ownership is released before the reset; otherwise the reset would
    // free the list just grown.
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (!grown) {
      response.error = Error("out of memory");
      return response;
    }
    (void)headers.release();
    headers.reset(grown);
  }
  HeaderList resolve;
  for (const auto& entry : options.resolve) {
    curl_slist* grown = curl_slist_append(resolve.get(), entry.c_str());
    if (!grown) {
      response.error = Error("out of memory");
      return response;
    }
    (void)resolve.release();
    resolve.reset(grown);
  }

  Setter set(h);
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_URL, request.url.c_str());
  // Signals would interrupt other threads' system calls; the threaded resolver
  // needs no alarm.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, maxRedirects);
  set(CURLOPT_TIMEOUT_MS, millis(options.timeout));
  set(CURLOPT_CONNECTTIMEOUT_MS, millis(options.connectTimeout));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Clearing CAPATH as well keeps libcurl's default certificate directory from adding authorities
  // beyond those in caFile.
  if (!options.caFile.empty()) {
    set(CURLOPT_CAINFO, options.caFile.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // A NOPROXY of "*" exempts every host, so proxy variables in the environment have no effect.
  if (!options.proxyFromEnvironment) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  if (options.ipv4Only) set(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  if (resolve) set(CURLOPT_RESOLVE, resolve.get());
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  // Tests for presence, not length: an empty body is still sent as a POST, with size 0.
  if (request.postBody) {
    set(CURLOPT_POST, 1L);
    // The size first, so that exactly these bytes are copied and declared.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.postBody->size()));
    set(CURLOPT_COPYPOSTFIELDS, request.postBody->data());
  }
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  // Nothing has been sent yet, so a refused option ends the call before any connection is made.
  if (set.result() != CURLE_OK) {
    response.error = Error(std::string("HTTP client set-up: ") + curl_easy_strerror(set.result()));
    return response;
  }

  // Blocks until the exchange ends; the callbacks run on this thread meanwhile, so ex needs no
  // lock.
  const CURLcode code = curl_easy_perform(h);
  // A completed exchange ended with a final response, whatever its headers said.
  response.headersReceived = ex.headersReceived || code == CURLE_OK;
  // Read after failures too, so a caller can see the status beside the error; it is 0 when no
  // response arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // On failure this holds whatever arrived before it, so a body is complete only when error is
  // unset.
  response.body = std::move(ex.body);
  if (code != CURLE_OK) {
    if (ex.bodyTooLarge) {
      response.error =
          Error("response body larger than " + std::to_string(maxBodyBytes) + " bytes");
    } else {
      response.error = curlError(code, errorBuffer);
    }
  }
  return response;
}

}  // namespace relay::http
