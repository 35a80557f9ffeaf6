/*
 * Runs HTTP GET requests as Asio awaitables on top of libcurl. Client::get builds a Transfer, an
 * easy handle configured from ClientSettings with header and body callbacks, and run() hands it to
 * the CurlService of the awaiting coroutine's execution context. That service owns a multi handle
 * on its own thread and receives start and cancel commands through a mutex-guarded queue, woken by
 * curl_multi_wakeup. When a transfer ends, the service stores its result in the Transfer and posts
 * the parked Completion back to the coroutine's executor. The header callback decides which answer
 * is final and can stop the transfer before its body is read.
 */
#include "core/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/completion.hpp"

namespace orvik::http {
namespace {

namespace asio = boost::asio;
using Handler = orvik::detail::Completion;

void global_init() {
    static std::once_flag once;
    // call_once makes concurrent first builds initialise the library once; it is never cleaned up.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// One request in flight. Owned by the I/O thread while running.
struct Transfer {
    Easy easy;
    HeaderList headers;
    // Its address is the TLS callback's data, so it lives exactly as long as the transfer.
    std::string extra_ca_file;
    Body body_mode = Body::Discard;
    std::size_t max_body = 0;  // 0: no limit
    // When set, a 3xx answer that names a Location counts as followed, not final.
    bool following = false;
    bool location = false;       // the answer whose headers are arriving names a new place
    bool final_answer = false;   // the final answer's headers are in; status and url hold
    bool stopped_by_us = false;  // a callback ended the transfer on purpose
    bool too_large = false;      // the body passed max_body; the transfer was stopped
    // Set by settle() once the final answer's headers are in.
    long status = 0;
    std::string url;
    std::string body;
    // Filled by curl on failure; a leading '\0' means it wrote nothing.
    std::array<char, CURL_ERROR_SIZE> error{};
    // Holds an error until finish() stores the real outcome.
    Expected<Response, std::string> result{unexpected(std::string("not run"))};
    // Completed on the I/O thread when the transfer finishes, fails to start or is abandoned.
    Handler handler;
};

bool is_2xx(long status) {
    return status >= 200 && status <= 299;
}

// curl hands each header line with its line ending, so the end of an answer's headers arrives as a
// bare CRLF or LF.
bool is_blank_line(std::string_view line) {
    return line == "\r\n" || line == "\n";
}

// A "Location" header with a value: the library follows a 3xx answer that carries one.
bool names_location(std::string_view line) {
    // The line is compared, case-insensitively, against the lowercase name, and the rest must hold
    // a non-blank character: "Location: /x" counts, "Location:  " does not.
    constexpr std::string_view name = "location:";
    if (line.size() < name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) {
            return false;
        }
    }
    return line.find_first_not_of(" \t\r\n", name.size()) != std::string_view::npos;
}

// Records the final answer once its headers are in; false when the transfer stops there.
bool settle(Transfer& transfer) {
    // Set first, so later lines such as trailers pass through on_header untouched.
    transfer.final_answer = true;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &transfer.status);
    const char* url = nullptr;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_EFFECTIVE_URL, &url);
    transfer.url = url != nullptr ? url : "";
    // Only ReadOn2xx with a 2xx status reads on. With Discard, or with a 404, this returns false
    // and on_header stops the transfer before its body.
    return transfer.body_mode == Body::ReadOn2xx && is_2xx(transfer.status);
}

// Every header line of every answer comes here: interim 1xx answers and followed
// redirects as well as the final answer (and, after its body, any trailers). A blank line
// ends one answer's headers.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (transfer->final_answer) {
        return line.size();
    }
    if (!is_blank_line(line)) {
        // Accumulates over one answer's lines; the exchange at the blank line resets it for the
        // next answer.
        transfer->location = transfer->location || names_location(line);
        return line.size();
    }
    long status = 0;
    curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    const bool moved = std::exchange(transfer->location, false);
    const bool interim = status >= 100 && status <= 199;
    // With following on, a 302 carrying a Location is skipped while curl moves on; a 302 without
    // one, or any 3xx with following off, becomes final.
    const bool followed = transfer->following && moved && status >= 300 && status <= 399;
    if (interim || followed) {
        return line.size();
    }
    if (!settle(*transfer)) {
        transfer->stopped_by_us = true;
        // Returning 0 makes curl end with CURLE_WRITE_ERROR, which outcome() treats as success
        // because stopped_by_us is set.
        return 0;
    }
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (!transfer->final_answer) {
        return size * count;  // body of a redirect that the library follows
    }
    // Written as a subtraction so nothing overflows. With a limit of 1000, 900 stored and a
    // 200-byte chunk, 200 > 100, so the body is too large and the 0 returned makes curl stop.
    if (transfer->max_body != 0 && size * count > transfer->max_body - transfer->body.size()) {
        transfer->too_large = true;
        return 0;
    }
    transfer->body.append(data, size * count);
    return size * count;
}

// Adds the certificates of the file named by `user` to the connection's trust store.
CURLcode trust_extra_ca(CURL* /*easy*/, void* ssl_ctx, void* user) {
    const auto* file = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    // X509_STORE_load_file returns 1 on success; any other result fails the connection with
    // CURLE_SSL_CACERT_BADFILE.
    return X509_STORE_load_file(store, file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

CURLcode apply(CURL* easy, const ClientSettings& s) {
    CURLcode rc = CURLE_OK;
    // After the first failure the rest are skipped, so rc reports the first option curl rejected.
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) {
            rc = curl_easy_setopt(easy, option, value);
        }
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A proxy's answer to CONNECT is not the server's answer.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_SSL_VERIFYPEER, s.verify_tls ? 1L : 0L);
    set(CURLOPT_SSL_VERIFYHOST, s.verify_tls ? 2L : 0L);
    // An empty proxy string makes curl use no proxy, including one named in the environment.
    if (!s.use_proxy) {
        set(CURLOPT_PROXY, "");
    }
    // With 0, following stays off and any 3xx becomes the final answer in on_header.
    if (s.max_redirects > 0) {
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, s.max_redirects);
        set(CURLOPT_REDIR_PROTOCOLS_STR, s.https_redirects_only ? "https" : "http,https");
    }
    // A zero duration leaves curl's own default.
    if (s.connect_timeout.count() > 0) {
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    }
    if (s.total_timeout.count() > 0) {
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(s.total_timeout.count()));
    }
    return rc;
}

// The execution context's curl driver: a multi handle on its own thread.
class CurlService final : public asio::execution_context::service {
  public:
    using key_type = CurlService;
    // The key use_service looks up, giving one CurlService, and so one thread, per execution
    // context.
    static inline asio::execution_context::id id;

    explicit CurlService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), multi_(curl_multi_init()) {
        // multi_ is initialised before this body runs, so the thread finds it ready.
        thread_ = std::thread([this] { loop(); });
    }
    // shutdown() is guarded by stopping_, so running it again from the destructor does nothing.
    ~CurlService() override { shutdown(); }
    CurlService(const CurlService&) = delete;
    CurlService& operator=(const CurlService&) = delete;

    void submit(std::shared_ptr<Transfer> transfer) {
        enqueue(Command{std::move(transfer), false});
    }
    void cancel(std::shared_ptr<Transfer> transfer) { enqueue(Command{std::move(transfer), true}); }

  private:
    struct Command {
        std::shared_ptr<Transfer> transfer;
        bool cancel;
    };

    // stopping_ is set under the lock so enqueue drops new commands, and the wakeup breaks the
    // poll. The join must come before running_ is touched, since only the I/O thread uses it.
    // Handlers of transfers still running are not completed here.
    void shutdown() override {
        {
            std::lock_guard guard(lock_);
            if (stopping_) {
                return;
            }
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        if (thread_.joinable()) {
            thread_.join();
        }
        for (auto& [easy, transfer] : running_) {
            curl_multi_remove_handle(multi_, easy);
        }
        running_.clear();
        commands_.clear();
        curl_multi_cleanup(multi_);
    }

    void enqueue(Command command) {
        {
            std::lock_guard guard(lock_);
            if (stopping_) {
                return;
            }
            commands_.push_back(std::move(command));
        }
        // The wakeup runs outside the lock; a command that arrives during a poll ends it.
        curl_multi_wakeup(multi_);
    }

    void loop() {
        for (;;) {
            // Swapping the queue out means the lock is not held while curl works.
            std::deque<Command> batch;
            {
                std::lock_guard guard(lock_);
                if (stopping_) {
                    return;
                }
                batch.swap(commands_);
            }
            for (auto& command : batch) {
                // Within a batch, commands run in arrival order, before curl is driven for this
                // round.
                command.cancel ? abandon(command.transfer) : start(command.transfer);
            }
            int active = 0;
            curl_multi_perform(multi_, &active);
            collect();
            curl_multi_poll(multi_, nullptr, 0, poll_timeout_ms(), nullptr);
        }
    }

    // How long the thread may sleep: until the library's next time-out, or until
    // curl_multi_wakeup (a new command or shutdown) or socket activity when it has none.
    int poll_timeout_ms() const {
        long timeout = -1;
        curl_multi_timeout(multi_, &timeout);
        // A negative value means curl has no pending time-out; the wait then lasts until a wakeup
        // or socket activity.
        if (timeout < 0) {
            return std::numeric_limits<int>::max();
        }
        // Values above INT_MAX are clamped, since the poll takes an int.
        return static_cast<int>(std::min<long>(timeout, std::numeric_limits<int>::max()));
    }

    void start(const std::shared_ptr<Transfer>& transfer) {
        if (curl_multi_add_handle(multi_, transfer->easy.get()) != CURLM_OK) {
            // A handle that cannot be added still completes its handler, with an error result.
            finish(transfer, unexpected(std::string("could not start the request")));
            return;
        }
        running_.emplace(transfer->easy.get(), transfer);
    }

    void abandon(const std::shared_ptr<Transfer>& transfer) {
        const auto it = running_.find(transfer->easy.get());
        if (it == running_.end()) {
            // A transfer missing from running_ was already finished and its handler completed, so
            // the cancel does nothing.
            return;  // already finished
        }
        curl_multi_remove_handle(multi_, transfer->easy.get());
        running_.erase(it);
        // operation_aborted makes the co_await in run() throw; result is left untouched.
        post(transfer, asio::error::operation_aborted);
    }

    void collect() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) {
                continue;
            }
            const auto it = running_.find(msg->easy_handle);
            // Messages for handles no longer tracked are skipped.
            if (it == running_.end()) {
                continue;
            }
            // Copied before the erase, so the Transfer stays alive through finish().
            auto transfer = it->second;
            const CURLcode code = msg->data.result;
            curl_multi_remove_handle(multi_, msg->easy_handle);
            running_.erase(it);
            finish(transfer, outcome(*transfer, code));
        }
    }

    static Expected<Response, std::string> outcome(Transfer& transfer, CURLcode code) {
        // Checked first: on_body's refusal also ends as a write error, and CURLE_FILESIZE_EXCEEDED
        // comes from a body length announced above the limit.
        if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            return unexpected("the answer's body is larger than " +
                              std::to_string(transfer.max_body) + " bytes");
        }
        // A write error set off by on_header is a deliberate stop, so it yields the final status
        // with an empty body.
        if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.stopped_by_us)) {
            if (!transfer.final_answer) {
                settle(transfer);  // no headers of its own reached us
            }
            return Response{transfer.status, std::move(transfer.body), std::move(transfer.url)};
        }
        // curl's own message for this transfer is preferred to the generic text for the code.
        std::string text =
            transfer.error[0] != '\0' ? transfer.error.data() : curl_easy_strerror(code);
        return unexpected(std::move(text));
    }

    void finish(const std::shared_ptr<Transfer>& transfer, Expected<Response, std::string> r) {
        // Stored before posting, so the resumed coroutine finds the result.
        transfer->result = std::move(r);
        post(transfer, {});
    }

    static void post(const std::shared_ptr<Transfer>& transfer, boost::system::error_code ec) {
        std::move(transfer->handler).complete(ec);
    }

    CURLM* multi_;
    std::mutex lock_;
    bool stopping_ = false;
    std::deque<Command> commands_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;  // I/O thread only
    std::thread thread_;
};

// Abandons the transfer when the awaiting coroutine is cancelled.
struct Canceller {
    CurlService* service;
    // Weak, so the slot does not keep a finished transfer alive; a later cancellation then does
    // nothing.
    std::weak_ptr<Transfer> transfer;
    void operator()(asio::cancellation_type_t) const {
        if (auto t = transfer.lock()) {
            service->cancel(std::move(t));
        }
    }
};

}  // namespace

// A trial handle checks that curl accepts the settings before a Client exists. Each request
// applies them again to its own handle.
Expected<Client, std::string> Client::build(ClientSettings settings) {
    global_init();
    const Easy easy(curl_easy_init());
    if (!easy) {
        return unexpected(std::string("could not create the HTTP client"));
    }
    if (const CURLcode rc = apply(easy.get(), settings); rc != CURLE_OK) {
        return unexpected(std::string(curl_easy_strerror(rc)));
    }
    return Client(std::move(settings));
}

namespace {

// A transfer ready to start, or the library's description of why it cannot be.
Expected<std::shared_ptr<Transfer>, std::string> prepare(const ClientSettings& settings,
                                                         const std::string& url, Body body) {
    auto transfer = std::make_shared<Transfer>();
    transfer->easy.reset(curl_easy_init());
    if (!transfer->easy) {
        return unexpected(std::string("could not create the HTTP request"));
    }
    CURL* easy = transfer->easy.get();
    const CURLcode rc = apply(easy, settings);
    if (rc != CURLE_OK) {
        return unexpected(std::string(curl_easy_strerror(rc)));
    }
    transfer->body_mode = body;
    transfer->max_body = settings.max_body_bytes;
    transfer->following = settings.max_redirects > 0;
    for (const auto& header : settings.headers) {
        // curl_slist_append returns the list head, which is new only on the first append.
        // Resetting only on a change avoids freeing the list twice, and on failure the existing
        // list is freed by HeaderList.
        curl_slist* list = curl_slist_append(transfer->headers.get(), header.c_str());
        if (list == nullptr) {
            return unexpected(std::string("could not add a request header"));
        }
        if (list != transfer->headers.get()) {
            transfer->headers.reset(list);  // the first header starts the list
        }
    }
    if (transfer->headers) {
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers.get());
    }
    if (!settings.extra_ca_file.empty()) {
        transfer->extra_ca_file = settings.extra_ca_file;
        // The shared store cache would carry the extra certificates to other transfers.
        curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &trust_extra_ca);
        // Points into the Transfer itself, so it stays valid for the life of the handle.
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer->extra_ca_file);
    }
    if (settings.max_body_bytes != 0) {
        // An answer that announces a longer body is refused before it is read.
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(settings.max_body_bytes));
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    // Raw pointers for the callbacks; get() and running_ hold the shared_ptr while curl uses them.
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error.data());
    return transfer;
}

// Hands the transfer to the context's driver and waits for its end.
asio::awaitable<void> run(std::shared_ptr<Transfer> transfer) {
    auto executor = co_await asio::this_coro::executor;
    CurlService* service =
        &asio::use_service<CurlService>(asio::query(executor, asio::execution::context));
    // Named, not a temporary: g++ 12 may destroy temporaries of a co_await expression twice.
    auto initiate = [service, transfer](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            // A cancellation only enqueues an abandon; the handler is then completed by abandon()
            // or finish(), whichever removes the transfer from running_.
            slot.template emplace<Canceller>(Canceller{service, transfer});
        }
        // The handler is stored before submit, so the I/O thread always finds it when completing.
        transfer->handler = Handler(std::move(handler));
        service->submit(transfer);
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        initiate, asio::use_awaitable);
}

}  // namespace

asio::awaitable<Expected<Response, std::string>> Client::get(std::string url, Body body) const {
    auto prepared = prepare(settings_, url, body);
    if (!prepared) {
        co_return unexpected(std::move(prepared.error()));
    }
    std::shared_ptr<Transfer> transfer = std::move(*prepared);
    // An abandoned transfer makes this co_await throw operation_aborted, so the result below is
    // only read after a normal finish.
    co_await run(transfer);
    Expected<Response, std::string> result = std::move(transfer->result);
    co_return result;
}

}  // namespace orvik::http
