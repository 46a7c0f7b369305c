#include "genapi/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace corvid {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using ParsedUrl = std::unique_ptr<CURLU, UrlDeleter>;

constexpr std::string_view kClosedUnanswered = "连接在收到回应前被关闭（请求不重发）";
constexpr std::string_view kAnswerTooLarge = "回应过大";
constexpr std::string_view kOutOfMemory = "内存不足";
constexpr std::string_view kOnlyHttp = "只支持 http 和 https 地址";
constexpr std::string_view kCancelled = "请求已取消";
// The schemes libcurl may use, for the request and for redirects.
constexpr const char* kAllowedProtocols = "http,https";

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// The address's scheme as libcurl itself reads it (a scheme is guessed for an address
// without one, as the transfer does). nullopt when libcurl cannot parse the address: the
// transfer then fails with libcurl's own description, before it sends anything.
std::optional<std::string> scheme_of(const std::string& url) {
  ParsedUrl parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string text(scheme);
  curl_free(scheme);
  return text;
}

// RFC 9110 field-value: visible characters, obs-text, space and tab; never CR, LF, NUL or
// another control character (a line break would let the value smuggle in more headers).
bool is_valid_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// RFC 9110 token.
bool is_valid_field_name(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

std::expected<HeaderList, std::string> make_header_list(const std::vector<HttpHeader>& headers) {
  HeaderList list;
  const auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      return false;
    }
    static_cast<void>(list.release());
    list.reset(grown);
    return true;
  };
  for (const HttpHeader& header : headers) {
    if (!is_valid_field_name(header.name)) {
      return std::unexpected("请求头名称 \"" + header.name + "\" 不合法，请求未发送");
    }
    if (!is_valid_field_value(header.value)) {
      return std::unexpected("请求头 " + header.name + " 的值含有换行或其他控制字符，请求未发送");
    }
    // libcurl drops a header written "Name:" with nothing after it; "Name;" sends it empty.
    if (!append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value)) {
      return std::unexpected(std::string("内存不足，请求未发送"));
    }
  }
  // libcurl would otherwise ask large bodies to wait for "100 Continue", which costs a
  // round trip (or a second of waiting on servers that never send it).
  if (!append("Expect:")) {
    return std::unexpected(std::string("内存不足，请求未发送"));
  }
  return list;
}

std::string describe(CURLcode code, const char* detail) {
  return detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
}

// Whether the answer's body comes encoded (gzip, br, ...): its announced length is then not
// the length of what will be kept.
bool has_content_encoding(CURL* easy) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, "Content-Encoding", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
    return false;
  }
  const std::string_view value(header->value);
  return !value.empty() && !equals_ignoring_ascii_case(value, "identity");
}

}  // namespace

struct PostTransfer;

// The memory held by the bodies of every request in flight, against one bound. Only the
// client's thread touches it (a transfer that holds nothing never reaches it).
class BodyBudget {
 public:
  void set_limit(std::size_t limit) { limit_ = limit; }

  // Makes room for `transfer` to hold `wanted` bytes (its whole body's memory, what it holds
  // now included). While that and the others would pass the bound, the transfer that would
  // hold the most is stopped as too large: another one has its body freed at once and is
  // taken out of libcurl after this round (`evicted`). False when `transfer` itself is the
  // one: it must stop.
  bool grow(PostTransfer& transfer, std::size_t wanted);
  // A transfer that ends or is stopped gives back what it held.
  void release(PostTransfer& transfer) noexcept;
  // Transfers stopped for another's sake, to be taken out of libcurl and completed.
  std::vector<PostTransfer*> take_evicted() { return std::exchange(evicted_, {}); }

 private:
  std::size_t limit_ = kMaxAnswersInFlightBytesKnob.fallback;
  std::size_t held_ = 0;
  std::vector<PostTransfer*> holders_;  // every transfer holding more than nothing
  std::vector<PostTransfer*> evicted_;
};

// Runs on the thread that requests a request's stop: marks the transfer and wakes the
// client's thread, which takes the transfer out. It never blocks.
struct StopTransfer {
  PostTransfer* transfer;
  CURLM* multi;
  void operator()() const noexcept;
};

// One request in flight. Its address is given to libcurl's callbacks, so it never moves.
struct PostTransfer {
  BodyBudget* budget = nullptr;
  std::size_t budget_held = 0;  // bytes counted for this transfer in `budget`
  std::size_t max_answer_bytes = kMaxAnswerBytesKnob.fallback;
  std::size_t max_error_body_bytes = kDefaultMaxErrorBodyBytes;
  EasyHandle easy;
  HeaderList headers;
  std::string request_body;
  std::size_t body_sent = 0;  // bytes of request_body handed to libcurl
  HttpClient::Completion done;
  std::optional<std::string> refused;  // never sent: completed as soon as the thread sees it
  HttpReply reply;
  bool status_arrived = false;
  bool error_status = false;  // outside 200-299: its body is read up to the smaller bound
  bool error_body_dropped = false;
  // Why a callback stopped the transfer ("回应过大", "内存不足"); the request then fails.
  std::optional<std::string_view> stopped_by_client;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  // Set from any thread by the request's stop; read by the client's thread and callbacks.
  std::atomic<bool> stop_requested{false};
  // Last, so it is deregistered (waiting for a running call) before anything it touches goes.
  std::optional<std::stop_callback<StopTransfer>> on_stop;

  // Calls the completion once. It is handed over before the call, so one that throws cannot
  // be called twice; what it threw ends here, since the client's thread must go on.
  void finish(HttpReply result) noexcept {
    if (budget_held != 0)
      budget->release(*this);  // the body now belongs to the reply
    if (done) {
      auto completion = std::move(done);
      try {
        completion(std::move(result));
      } catch (...) {
        // Nothing is left to tell: the completion itself failed to take the reply.
      }
    }
  }

  // The request failed before or without an answer.
  void fail(std::string_view text) noexcept {
    try {
      finish(HttpReply{.status = 0, .body = {}, .failure = std::string(text)});
    } catch (...) {
      finish(HttpReply{});  // no room even for the text: status 0 says enough
    }
  }

  // Called for every header line, interim answers included; an empty line ends a block.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count,
                               void* self) noexcept {
    auto& transfer = *static_cast<PostTransfer*>(self);
    try {
      return transfer.take_header(std::string_view(data, size * count));
    } catch (...) {
      transfer.stopped_by_client = kOutOfMemory;
      return 0;
    }
  }

  std::size_t take_header(std::string_view line) {
    if (line != "\r\n" && line != "\n") {
      return line.size();
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) {
      return line.size();  // an interim 1xx answer: the final one follows
    }
    status_arrived = true;
    reply.status = status;
    error_status = status > 299;
    // Only an unencoded length is the length of the body that would be kept.
    curl_off_t length = -1;
    if (!has_content_encoding(easy.get())) {
      curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    }
    const bool too_large = length > 0 && static_cast<std::uint64_t>(length) > body_bound();
    if (too_large && error_status) {
      error_body_dropped = true;  // the status alone is the answer
      return 0;
    }
    if (too_large) {
      stopped_by_client = kAnswerTooLarge;  // announced too large: not a byte of it is read
      return 0;
    }
    if (length > 0) {
      if (!budget->grow(*this, static_cast<std::size_t>(length))) {
        return 0;
      }
      reply.body.reserve(static_cast<std::size_t>(length));
    }
    return line.size();
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count,
                             void* self) noexcept {
    auto& transfer = *static_cast<PostTransfer*>(self);
    const std::size_t length =
        std::min(size * count, transfer.request_body.size() - transfer.body_sent);
    std::memcpy(buffer, transfer.request_body.data() + transfer.body_sent, length);
    transfer.body_sent += length;
    return length;
  }

  std::size_t body_bound() const { return error_status ? max_error_body_bytes : max_answer_bytes; }

  // Receives the decoded body. Returning less than was given stops the transfer
  // (CURLE_WRITE_ERROR).
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    auto& transfer = *static_cast<PostTransfer*>(self);
    const std::size_t length = size * count;
    std::string& body = transfer.reply.body;
    if (transfer.stop_requested.load() || transfer.stopped_by_client) {
      transfer.drop_body();  // nothing of a stopped request's answer is kept
      return 0;
    }
    const std::size_t bound = transfer.body_bound();
    if (length > bound - std::min(body.size(), bound)) {
      if (transfer.error_status) {
        transfer.error_body_dropped = true;
      } else {
        transfer.stopped_by_client = kAnswerTooLarge;
      }
      transfer.drop_body();  // the memory goes back at once, not when the request ends
      return 0;
    }
    try {
      // The body grows as a string would (doubling, up to its bound), but each step is
      // counted in the shared budget first.
      if (const std::size_t needed = body.size() + length; needed > body.capacity()) {
        const std::size_t grown = std::max(needed, std::min(bound, 2 * body.capacity()));
        if (!transfer.budget->grow(transfer, grown)) {
          return 0;
        }
        body.reserve(grown);
      }
      body.append(data, length);
    } catch (...) {
      transfer.stopped_by_client = kOutOfMemory;
      transfer.drop_body();
      return 0;
    }
    return length;
  }

  // Frees the body's memory and gives it back to the budget.
  void drop_body() noexcept {
    std::string().swap(reply.body);
    if (budget_held != 0)
      budget->release(*this);
  }

  // The outcome once libcurl is done with the transfer.
  HttpReply result(CURLcode code) {
    if (stop_requested.load()) {
      return HttpReply{.status = 0, .body = {}, .failure = std::string(kCancelled)};
    }
    if (stopped_by_client) {
      // The answer does not count as one: the request failed as a whole.
      return HttpReply{.status = 0, .body = {}, .failure = std::string(*stopped_by_client)};
    }
    if (error_status) {
      // The status is the answer; its body only explains it, and only a whole one is kept.
      const bool whole = code == CURLE_OK && !error_body_dropped;
      return HttpReply{.status = reply.status,
                       .body = whole ? std::move(reply.body) : std::string(),
                       .failure = std::nullopt};
    }
    if (code == CURLE_OK && status_arrived) {
      return std::move(reply);
    }
    // The refused resend of a request whose connection closed before any answer.
    const std::string failure = code == CURLE_OK ? std::string("响应不完整")
                                : code == CURLE_SEND_FAIL_REWIND
                                    ? std::string(kClosedUnanswered)
                                    : describe(code, error_text.data());
    return HttpReply{.status = status_arrived ? reply.status : 0, .body = {}, .failure = failure};
  }
};

bool BodyBudget::grow(PostTransfer& transfer, std::size_t wanted) {
  if (wanted <= transfer.budget_held)
    return true;
  if (transfer.budget_held == 0)
    holders_.reserve(holders_.size() + 1);  // may throw: before anything changes
  for (;;) {
    const std::size_t others = held_ - transfer.budget_held;
    if (wanted <= limit_ && others <= limit_ - wanted)
      break;
    PostTransfer* largest = nullptr;
    for (PostTransfer* holder : holders_) {
      if (holder != &transfer && (largest == nullptr || holder->budget_held > largest->budget_held))
        largest = holder;
    }
    if (largest == nullptr || largest->budget_held <= wanted) {
      transfer.stopped_by_client = kAnswerTooLarge;
      transfer.drop_body();
      return false;
    }
    largest->stopped_by_client = kAnswerTooLarge;
    largest->drop_body();
    evicted_.push_back(largest);
  }
  if (transfer.budget_held == 0)
    holders_.push_back(&transfer);
  held_ += wanted - transfer.budget_held;
  transfer.budget_held = wanted;
  return true;
}

void BodyBudget::release(PostTransfer& transfer) noexcept {
  held_ -= transfer.budget_held;
  transfer.budget_held = 0;
  std::erase(holders_, &transfer);
}

void StopTransfer::operator()() const noexcept {
  transfer->stop_requested.store(true);
  curl_multi_wakeup(multi);
}

struct HttpClient::Impl {
  MultiHandle multi;
  HttpClientOptions options;
  BodyBudget bodies;  // only touched by the transfer thread

  std::mutex mutex;
  std::vector<std::unique_ptr<PostTransfer>> incoming;  // under `mutex`
  bool stopping = false;                                // under `mutex`

  // Only touched by the transfer thread.
  std::unordered_map<CURL*, std::unique_ptr<PostTransfer>> running;

  std::thread thread;

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<PostTransfer>> arrived;
      {
        std::lock_guard lock(mutex);
        if (stopping) {
          break;
        }
        arrived.swap(incoming);
      }
      for (auto& transfer : arrived) {
        add(std::move(transfer));
      }
      remove_stopped();
      int still_running = 0;
      curl_multi_perform(multi.get(), &still_running);
      remove_evicted();
      try {
        collect_finished();
      } catch (...) {
        // Each finished request is failed where it throws; the thread serves the others.
      }
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, transfer] : running) {
      curl_multi_remove_handle(multi.get(), easy);
      transfer->fail("HTTP 客户端已关闭");
    }
    running.clear();
  }

  void add(std::unique_ptr<PostTransfer> transfer) noexcept {
    if (transfer->refused) {
      transfer->fail(*transfer->refused);
      return;
    }
    if (transfer->stop_requested.load()) {
      transfer->fail(kCancelled);
      return;
    }
    CURL* easy = transfer->easy.get();
    if (const CURLMcode code = curl_multi_add_handle(multi.get(), easy); code != CURLM_OK) {
      transfer->fail(curl_multi_strerror(code));
      return;
    }
    try {
      running.try_emplace(easy).first->second = std::move(transfer);
    } catch (...) {
      curl_multi_remove_handle(multi.get(), easy);
      transfer->fail(kOutOfMemory);
    }
  }

  // Takes every transfer whose stop was requested out of libcurl, before it reads more, and
  // completes it. There are only as many running transfers as tasks may run at once.
  void remove_stopped() noexcept {
    for (auto it = running.begin(); it != running.end();) {
      if (!it->second->stop_requested.load()) {
        ++it;
        continue;
      }
      curl_multi_remove_handle(multi.get(), it->first);
      std::unique_ptr<PostTransfer> transfer = std::move(it->second);
      it = running.erase(it);
      transfer->fail(kCancelled);
    }
  }

  // Takes out the transfers another one's body pushed out of the budget in the last round
  // (their bodies are already freed) and completes them with "回应过大".
  void remove_evicted() noexcept {
    for (PostTransfer* evicted : bodies.take_evicted()) {
      CURL* easy = evicted->easy.get();
      const auto found = running.find(easy);
      if (found == running.end())
        continue;
      curl_multi_remove_handle(multi.get(), easy);
      std::unique_ptr<PostTransfer> transfer = std::move(found->second);
      running.erase(found);
      transfer->fail(transfer->stop_requested.load() ? kCancelled : kAnswerTooLarge);
    }
  }

  void collect_finished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi.get(), easy);
      const auto found = running.find(easy);
      if (found == running.end()) {
        continue;
      }
      std::unique_ptr<PostTransfer> transfer = std::move(found->second);
      running.erase(found);
      std::optional<HttpReply> reply;
      try {
        reply = transfer->result(code);
      } catch (...) {
        transfer->fail(kOutOfMemory);
        continue;
      }
      transfer->finish(std::move(*reply));
    }
  }

  // Sets up the libcurl handle of a transfer; an error means nothing may be sent.
  std::expected<void, std::string> prepare(PostTransfer& transfer, HttpPostRequest request) {
    auto headers = make_header_list(request.headers);
    if (!headers) {
      return std::unexpected(std::move(headers.error()));
    }
    transfer.headers = std::move(*headers);
    transfer.request_body = std::move(request.body);
    transfer.easy.reset(curl_easy_init());
    CURL* easy = transfer.easy.get();
    if (easy == nullptr) {
      return std::unexpected(std::string("curl_easy_init 失败"));
    }
    // libcurl takes the address as a C string: a NUL would silently cut it short.
    if (request.url.find('\0') != std::string::npos) {
      return std::unexpected(std::string("地址中含有 NUL 字符，请求未发送"));
    }
    if (const auto scheme = scheme_of(request.url); scheme &&
                                                    !equals_ignoring_ascii_case(*scheme, "http") &&
                                                    !equals_ignoring_ascii_case(*scheme, "https")) {
      return std::unexpected(std::string(kOnlyHttp));
    }
    transfer.budget = &bodies;
    transfer.max_answer_bytes = options.max_answer_bytes;
    transfer.max_error_body_bytes = options.max_error_body_bytes;
    const CURLcode url_code = curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    if (url_code != CURLE_OK) {
      return std::unexpected(std::string(curl_easy_strerror(url_code)));
    }
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_text.data());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM from a worker thread
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_limit.count()));
    // Also refuses what the scheme check above could not see, such as a redirect elsewhere.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    if (!options.ca_file.empty()) {
      // Debian's libcurl reads no CA variable of the environment itself.
      curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, options.ca_file.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers.get());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The body is handed over by a read callback with no way to rewind it. libcurl resends
    // a request whose reused connection closed without an answer, up to five times; the
    // service may have started (and charged for) every one of them. Without a rewind the
    // resend fails instead, so each task makes exactly one request.
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &PostTransfer::on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer.request_body.size()));
    // A proxy's answer to CONNECT is not the service's answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &PostTransfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &PostTransfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    // "": every encoding this libcurl can decode (gzip, deflate, br, zstd); the body
    // callback then sees the decoded bytes, which is what the bounds count.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    return {};
  }
};

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    HttpClientOptions options) {
  // Thread-safe once per process; never undone, other parts of the process may use libcurl.
  static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global_init != CURLE_OK) {
    return std::unexpected(std::string(curl_easy_strerror(global_init)));
  }
  const auto total_limit = options.total_limit;
  if (total_limit.count() <= 0 || total_limit.count() > std::numeric_limits<long>::max()) {
    return std::unexpected("时间限制不合法: " + std::to_string(total_limit.count()) + " ms");
  }
  if (options.ca_file.find('\0') != std::string::npos) {
    return std::unexpected(std::string("CA 证书文件名中含有 NUL 字符"));
  }
  auto impl = std::make_unique<Impl>();
  impl->multi.reset(curl_multi_init());
  if (!impl->multi) {
    return std::unexpected(std::string("curl_multi_init 失败"));
  }
  impl->bodies.set_limit(options.max_answers_in_flight_bytes);
  impl->options = std::move(options);
  impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi.get());
  impl_->thread.join();
  std::vector<std::unique_ptr<PostTransfer>> never_started;
  never_started.swap(impl_->incoming);
  for (auto& transfer : never_started) {
    transfer->finish(HttpReply{.status = 0, .body = {}, .failure = "HTTP 客户端已关闭"});
  }
}

void HttpClient::start_post(HttpPostRequest request, Completion done) {
  auto transfer = std::make_unique<PostTransfer>();
  transfer->done = std::move(done);
  const std::stop_token stop = std::move(request.stop);
  if (auto prepared = impl_->prepare(*transfer, std::move(request)); !prepared) {
    transfer->refused = std::move(prepared.error());
    transfer->easy.reset();
  }
  // Runs at once when the stop was already requested; the client's thread then fails the
  // request unsent.
  transfer->on_stop.emplace(stop, StopTransfer{transfer.get(), impl_->multi.get()});
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopping) {
      impl_->incoming.push_back(std::move(transfer));
    }
  }
  if (transfer) {
    transfer->finish(HttpReply{.status = 0, .body = {}, .failure = "HTTP 客户端已关闭"});
    return;
  }
  curl_multi_wakeup(impl_->multi.get());
}

}  // namespace corvid
