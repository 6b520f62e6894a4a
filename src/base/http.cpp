/*
 * Sends HTTP requests through libcurl, which is loaded with dlopen on the first send rather than
 * linked. send() runs one hop per request, and between hops it rewrites the request to follow a
 * redirect. Each hop leases a Slot (a multi handle plus one easy handle) from a Pool that
 * Transports share. It configures the easy handle, drives the multi loop, and reads the answer
 * through callbacks that all work on a single Hop record. It then turns the loop's outcome into a
 * Response or a TransportError naming the method and URL.
 */
#include "base/http.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include "base/duration.h"
#include "base/quote.h"
#include "base/url.h"

namespace base::http {

namespace {

// The few libcurl entry points the transport uses, looked up once.
struct Curl {
    // dlsym fills each pointer in loadCurl; a missing symbol makes loadCurl fail, so callers never
    // see a partly filled table.
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    void (*easy_reset)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    CURLM* (*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM*);
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd[], unsigned, int, int*);
    CURLMcode (*multi_wakeup)(CURLM*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    const char* (*multi_strerror)(CURLMcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

// Runs the load only once: a failure is stored in loadErr, and every later call returns that same
// error without trying again.
Result<const Curl*> loadCurl() {
    static std::once_flag once;
    static Curl api;
    static std::optional<Error> loadErr;
    std::call_once(once, [] {
        void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* e = dlerror();
            loadErr = Error(fmt::format("loading libcurl: {}", e ? e : "unknown error"));
            return;
        }
        bool ok = true;
        // Records only the first missing symbol in the error but still assigns every other
        // pointer.
        auto sym = [&](auto& fn, const char* name) {
            void* p = dlsym(h, name);
            if (!p && ok) {
                ok = false;
                loadErr = Error(fmt::format("loading libcurl: no symbol {}", name));
            }
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
        };
        sym(api.global_init, "curl_global_init");
        sym(api.easy_init, "curl_easy_init");
        sym(api.easy_cleanup, "curl_easy_cleanup");
        sym(api.easy_reset, "curl_easy_reset");
        sym(api.easy_setopt, "curl_easy_setopt");
        sym(api.easy_getinfo, "curl_easy_getinfo");
        sym(api.easy_strerror, "curl_easy_strerror");
        sym(api.multi_init, "curl_multi_init");
        sym(api.multi_cleanup, "curl_multi_cleanup");
        sym(api.multi_add_handle, "curl_multi_add_handle");
        sym(api.multi_remove_handle, "curl_multi_remove_handle");
        sym(api.multi_perform, "curl_multi_perform");
        sym(api.multi_poll, "curl_multi_poll");
        sym(api.multi_wakeup, "curl_multi_wakeup");
        sym(api.multi_info_read, "curl_multi_info_read");
        sym(api.multi_strerror, "curl_multi_strerror");
        sym(api.slist_append, "curl_slist_append");
        sym(api.slist_free_all, "curl_slist_free_all");
        // Global initialisation runs only after every symbol resolved, and before any other
        // libcurl call.
        if (ok && api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            ok = false;
            loadErr = Error("loading libcurl: initialisation failed");
        }
    });
    if (loadErr) return fail(*loadErr);
    return &api;
}

// One transfer engine: a multi handle (which keeps the connection cache)
// with its one easy handle. Used by one request at a time.
struct Slot {
    const Curl* api;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // Either init may return null; the destructor checks for that, and Pool::get throws such a
    // slot away.
    explicit Slot(const Curl* a) : api(a), multi(a->multi_init()), easy(a->easy_init()) {}
    ~Slot() {
        if (easy) api->easy_cleanup(easy);
        if (multi) api->multi_cleanup(multi);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
};

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips spaces and tabs at both ends, and CR and LF only at the end, because libcurl hands over
// header lines with their CRLF, e.g. "  Server: x\r\n" becomes "Server: x".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks of one hop share.
struct Hop {
    // headStatus is the status of the latest status line, interim 1xx ones included; pos is the
    // upload offset within body; readErr and sinkErr keep callback failures for hop to report.
    const Request* req;
    const Body* body;
    Response resp;
    Clock::time_point start;
    int headStatus = 0;
    std::int64_t pos = 0;
    std::optional<Error> readErr;
    std::optional<Error> sinkErr;
    bool full = false;  // collection reached maxBody
};

// Reads the digits after the first space and stops at the first non-digit, so "HTTP/2 200" gives
// 200 and a line without a space gives 0.
int statusOfLine(std::string_view line) {
    // "HTTP/1.1 200 OK" or "HTTP/2 200"
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return 0;
    int st = 0;
    for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++)
        st = st * 10 + (line[i] - '0');
    return st;
}

// libcurl calls this once per header line, the status line and the closing blank line included. A
// new status line (a 100 Continue before the 200, say) clears the headers, so only the last block
// is kept. Lines without a colon are dropped. Returning anything but the full size would abort the
// transfer.
size_t onHeader(char* buf, size_t size, size_t n, void* ud) {
    auto& h = *static_cast<Hop*>(ud);
    std::string_view raw(buf, size * n);
    std::string_view line = trim(raw);
    if (raw.starts_with("HTTP/")) {
        h.resp.headers.clear();
        h.headStatus = statusOfLine(line);
    } else if (line.empty()) {
        // Only a block with a final status (200 or more) sets waited, so an interim 1xx answer
        // does not count as the answer's arrival.
        if (h.headStatus >= 200) h.resp.waited = Clock::now() - h.start;
    } else if ((raw.front() == ' ' || raw.front() == '\t') && !h.resp.headers.empty()) {
        h.resp.headers.back().value += ' ';
        h.resp.headers.back().value += line;
    } else if (auto c = line.find(':'); c != std::string_view::npos) {
        h.resp.headers.push_back({std::string(trim(line.substr(0, c))), std::string(trim(line.substr(c + 1)))});
    }
    return size * n;
}

// With a sink, each chunk of a non-redirect answer goes to it, and a sink error is kept and ends
// the transfer. Otherwise chunks are collected up to maxBody.
size_t onWrite(char* buf, size_t size, size_t n, void* ud) {
    auto& h = *static_cast<Hop*>(ud);
    std::string_view chunk(buf, size * n);
    if (h.req->sink && !isRedirect(h.headStatus)) {
        h.resp.status = h.headStatus;
        if (auto st = h.req->sink(h.resp, chunk); !st) {
            h.sinkErr = st.error();
            return 0;
        }
        return chunk.size();
    }
    // The min keeps the subtraction from wrapping when the body already holds maxBody bytes.
    // Example: maxBody 10, 6 bytes held, a chunk of 8: room is 4, so 4 bytes are appended and the
    // body is marked truncated.
    std::size_t room = h.req->maxBody - std::min(h.req->maxBody, h.resp.body.size());
    if (chunk.size() > room) {
        h.resp.body.append(chunk.substr(0, room));
        h.resp.truncated = true;
        h.full = true;
        // Taking fewer bytes than offered makes libcurl stop with CURLE_WRITE_ERROR; full lets hop
        // tell this deliberate stop apart from a failure.
        return 0;
    }
    h.resp.body.append(chunk);
    return chunk.size();
}

// Fills the buffer from the body at offset()+pos, at most what remains. Example: size 100, pos 90
// and a 16384-byte buffer give want 10. Returning 0 ends the upload, and a short read of 0 bytes
// before the end aborts it.
size_t onRead(char* buf, size_t size, size_t n, void* ud) {
    auto& h = *static_cast<Hop*>(ud);
    const Body& b = *h.body;
    std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size * n), b.size() - h.pos));
    if (want == 0) return 0;
    auto got = b.reader()->readAt(buf, want, b.offset() + h.pos);
    if (!got) {
        h.readErr = got.error();
        return CURL_READFUNC_ABORT;
    }
    if (*got == 0) {
        h.readErr = Error("unexpected end of the data");
        return CURL_READFUNC_ABORT;
    }
    h.pos += static_cast<std::int64_t>(*got);
    return *got;
}

// libcurl seeks when it has to send the body again; only absolute positions from 0 to the body's
// size are accepted.
int onSeek(void* ud, curl_off_t offset, int origin) {
    auto& h = *static_cast<Hop*>(ud);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (offset < 0 || offset > h.body->size()) return CURL_SEEKFUNC_FAIL;
    h.pos = offset;
    return CURL_SEEKFUNC_OK;
}

// Lowers the first letter unless the second is also upper case, so "Could not resolve host"
// becomes "could not resolve host" while "SSL ..." stays as it is.
std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

Error transportError(const Request& req, std::string reason, bool timedOut = false) {
    return Error::make<TransportError>(req.method, req.url, std::move(reason), timedOut);
}

Error transportError(const Request& req, const Error& cause, std::string reason) {
    return Error::makeWrapping<TransportError>(cause, req.method, req.url, std::move(reason));
}

std::string hostOf(std::string_view url) {
    auto u = parseURL(url);
    return u ? u->host : std::string();
}

// A slot taken from the pool for one hop; it goes back when the hop ends.
class Lease {
public:
    // The destructor hands the slot back to the pool whichever way the hop returns.
    Lease(Transport::Pool& pool, std::shared_ptr<Slot> s) : pool_(pool), slot_(std::move(s)) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Slot& operator*() const { return *slot_; }
    Slot* operator->() const { return slot_.get(); }
    // Lets drive's cancel callback hold its own reference, so the multi handle it wakes stays
    // alive for as long as the callback keeps it.
    const std::shared_ptr<Slot>& shared() const { return slot_; }

private:
    Transport::Pool& pool_;
    std::shared_ptr<Slot> slot_;
};

// A libcurl header list, freed with its owner.
class CurlList {
public:
    explicit CurlList(const Curl& api) : api_(api) {}
    ~CurlList() { api_.slist_free_all(list_); }
    CurlList(const CurlList&) = delete;
    CurlList& operator=(const CurlList&) = delete;
    void append(const std::string& line) { list_ = api_.slist_append(list_, line.c_str()); }
    curl_slist* get() const { return list_; }

private:
    const Curl& api_;
    curl_slist* list_ = nullptr;
};

// How the transfer loop ended.
struct Drive {
    // stop tells why the loop ended; result is set only when libcurl reported the transfer done.
    enum class Stop { done, context, timeout, multi } stop = Stop::done;
    std::optional<CURLcode> result;
    CURLMcode multiErr = CURLM_OK;
};

}  // namespace

// Shared through a shared_ptr by every Transport derived with withTimeout or withRedirects. mu
// guards idle; get takes the slot returned last, and builds a new one outside the lock when none
// is idle.
struct Transport::Pool {
    std::mutex mu;
    std::vector<std::shared_ptr<Slot>> idle;
    static constexpr std::size_t kMaxIdle = 8;

    std::shared_ptr<Slot> get(const Curl* api) {
        {
            std::lock_guard lk(mu);
            if (!idle.empty()) {
                auto s = std::move(idle.back());
                idle.pop_back();
                return s;
            }
        }
        auto s = std::make_shared<Slot>(api);
        // A slot whose handles failed to initialise is freed here; the caller sees null.
        if (!s->multi || !s->easy) return nullptr;
        return s;
    }
    void put(std::shared_ptr<Slot> s) {
        std::lock_guard lk(mu);
        // Beyond kMaxIdle, a returned slot is not kept and goes away with its last reference.
        if (idle.size() < kMaxIdle) idle.push_back(std::move(s));
    }

    // One request and answer; location is set when the answer redirects.
    Result<Response> hop(const Curl& api, const Context& ctx, const Request& req,
                         std::optional<Clock::time_point> limit, Duration timeout, std::string* location);
};

namespace {

Lease::~Lease() { pool_.put(std::move(slot_)); }

// A line break in a header would smuggle in headers of its own.
Status checkHeaders(const Request& req) {
    // A name must be non-empty and free of colon, space, tab, CR and LF. A value may not hold CR,
    // LF or NUL; the explicit length 3 is what puts the NUL into the set.
    for (const auto& hd : req.headers) {
        if (hd.name.empty() || hd.name.find_first_of(": \t\r\n") != std::string::npos)
            return fail(transportError(req, fmt::format("invalid header field name {}", quote(hd.name))));
        if (hd.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return fail(transportError(req, fmt::format("invalid header field value for {}", quote(hd.name))));
    }
    return {};
}

// Sets the easy handle up for the request; the header list must live until
// the transfer ends.
void configure(const Curl& api, CURL* e, Hop& h, const Request& req, char* errbuf, CurlList& hs) {
    // A reused easy handle still carries the options of its previous hop, so every option is
    // cleared before it is set again.
    api.easy_reset(e);
    api.easy_setopt(e, CURLOPT_URL, req.url.c_str());
    // Keeps libcurl from using signals, which matters with several threads; only http and https
    // may be spoken, and redirects are left to send.
    api.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    api.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    api.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    api.easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    api.easy_setopt(e, CURLOPT_HEADERDATA, &h);
    api.easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    api.easy_setopt(e, CURLOPT_WRITEDATA, &h);

    // POST, PUT and PATCH always upload, using the empty body when there is none, so a
    // Content-Length is sent. CURLOPT_UPLOAD alone would mean PUT, hence the custom method. The
    // size given becomes the Content-Length.
    bool sendsBody = req.body.present() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (sendsBody) {
        api.easy_setopt(e, CURLOPT_UPLOAD, 1L);
        api.easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(h.body->size()));
        api.easy_setopt(e, CURLOPT_READFUNCTION, onRead);
        api.easy_setopt(e, CURLOPT_READDATA, &h);
        api.easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
        api.easy_setopt(e, CURLOPT_SEEKDATA, &h);
        api.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "HEAD") {
        api.easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.method == "GET") {
        api.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        api.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    // Only the caller's headers: libcurl's own Accept and Expect are
    // suppressed (signed uploads must carry exactly the signed headers).
    for (const auto& hd : req.headers)  // "Name;" is how libcurl sends an empty value
        hs.append(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
    if (!findHeader(req.headers, "Accept")) hs.append("Accept:");
    hs.append("Expect:");
    api.easy_setopt(e, CURLOPT_HTTPHEADER, hs.get());
}

// Runs the added transfer until it ends, the context is done or the limit
// passes; a cancellation wakes the poll at once.
Drive drive(const Curl& api, const Lease& slot, const Context& ctx, std::optional<Clock::time_point> limit) {
    // Each round runs libcurl, reads finished transfers, then checks the context and the limit
    // before polling. A cancellation calls multi_wakeup to cut the poll short.
    Drive d;
    CURLM* m = slot->multi;
    auto wake = ctx.onCancel([s = slot.shared()] { s->api->multi_wakeup(s->multi); });
    for (;;) {
        int running = 0;
        if (CURLMcode mc = api.multi_perform(m, &running); mc != CURLM_OK) {
            d.stop = Drive::Stop::multi;
            d.multiErr = mc;
            return d;
        }
        int queued = 0;
        while (CURLMsg* msg = api.multi_info_read(m, &queued))
            if (msg->msg == CURLMSG_DONE) d.result = msg->data.result;
        // Stops as done when a result arrived or nothing is running any more.
        if (d.result || running == 0) return d;
        if (ctx.done()) {
            d.stop = Drive::Stop::context;
            return d;
        }
        auto now = Clock::now();
        if (limit && now >= *limit) {
            d.stop = Drive::Stop::timeout;
            return d;
        }
        // Waits at most one second, shortened to the nearer of the limit and the context deadline,
        // but never below 1 ms. Example: a limit 250.4 ms away gives a 251 ms poll.
        auto wait = std::chrono::milliseconds(1000);
        auto bound = [&](Clock::time_point t) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(t - now);
            wait = std::clamp(left, std::chrono::milliseconds(1), wait);
        };
        if (limit) bound(*limit);
        if (auto dl = ctx.deadline()) bound(*dl);
        api.multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
}

}  // namespace

// Returns the first match only; later headers of the same name are ignored.
std::optional<std::string> findHeader(const Headers& hs, std::string_view name) {
    for (const auto& h : hs)
        if (equalFold(h.name, name)) return h.value;
    return std::nullopt;
}

Body Body::bytes(std::string data) {
    Body b;
    b.length_ = static_cast<std::int64_t>(data.size());
    // The reader owns the string and is shared, so copies of the Body read the same bytes.
    b.reader_ = std::make_shared<StringReaderAt>(std::move(data));
    return b;
}

Body Body::range(std::shared_ptr<const ReaderAt> r, std::int64_t offset, std::int64_t length) {
    Body b;
    b.reader_ = std::move(r);
    b.offset_ = offset;
    b.length_ = length;
    return b;
}

// Rejects control bytes, space, DEL, every byte from 0x80 up, and the separator characters.
bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

// Upper-cases the first letter and each letter after a hyphen, and lower-cases the rest:
// "content-MD5" becomes "Content-Md5".
std::string canonicalHeaderKey(std::string_view k) {
    if (!isToken(k)) return std::string(k);
    std::string out(k);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

std::optional<std::string> withoutQuery(std::string_view url) {
    auto u = parseURL(url);
    if (!u) return std::nullopt;
    return u->scheme + "://" + u->host + u->path;
}

// A 2xx body goes to w. Other bodies fill *other up to keep bytes, and the rest is dropped while
// still returning success, so the transfer runs to its end.
Sink sinkTo(Writer& w, std::string* other, std::size_t keep) {
    return [&w, other, keep](const Response& head, std::string_view chunk) -> Status {
        if (head.status >= 200 && head.status < 300) return w.write(chunk);
        if (other && other->size() < keep) other->append(chunk.substr(0, keep - other->size()));
        return {};
    };
}

// followed counts the redirects already followed, so n=10 follows ten and fails on the eleventh,
// and n=0 fails on the first.
RedirectPolicy followUpTo(int n) {
    return [n](const Request&, int followed) -> Result<Redirect> {
        if (followed >= n) return failf("stopped after {} redirects", n);
        return Redirect::follow;
    };
}

RedirectPolicy noRedirects() {
    return [](const Request&, int) -> Result<Redirect> { return Redirect::useLast; };
}

Error rewriteURL(const Error& e, const std::function<std::string(std::string_view)>& rewrite) {
    auto rebuild = [&](auto make) { return e.cause() ? make(*e.cause()) : make(std::nullopt); };
    if (const auto* u = dynamic_cast<const URLError*>(&e.node())) {
        // The reason may quote the URL too (an invalid escape does).
        std::string url = rewrite(u->URL), reason = u->Reason;
        return rebuild([&](std::optional<Error> c) {
            return c ? Error::makeWrapping<URLError>(*c, url, reason) : Error::make<URLError>(url, reason);
        });
    }
    const auto* t = dynamic_cast<const TransportError*>(&e.node());
    if (!t) return e;
    std::string url = rewrite(t->URL);
    std::string reason = t->Reason;
    // Without the empty check, find would match an empty URL at every position. The search goes on
    // after the inserted text, so a new URL that contains the old one is not replaced again.
    if (!t->URL.empty())
        for (auto p = reason.find(t->URL); p != std::string::npos; p = reason.find(t->URL, p + url.size()))
            reason.replace(p, t->URL.size(), url);
    return rebuild([&](std::optional<Error> c) {
        return c ? Error::makeWrapping<TransportError>(*c, t->Method, url, reason, t->TimedOut)
                 : Error::make<TransportError>(t->Method, url, reason, t->TimedOut);
    });
}

Transport::Transport(Options o) : opts_(std::move(o)), pool_(std::make_shared<Pool>()) {}

// Copies the options but shares pool_, so both transports reuse the same idle slots.
Transport Transport::withTimeout(Duration d) const {
    Transport t = *this;
    t.opts_.timeout = d;
    return t;
}

Transport Transport::withRedirects(RedirectPolicy p) const {
    Transport t = *this;
    t.opts_.redirects = std::move(p);
    return t;
}

// Checks the context, the limit and the headers before taking a slot. The static empty body, the
// error buffer and the header list must live until the transfer ends, which is why they are locals
// of this call.
Result<Response> Transport::Pool::hop(const Curl& api, const Context& ctx, const Request& req,
                                      std::optional<Clock::time_point> limit, Duration timeout, std::string* location) {
    location->clear();
    auto timedOut = [&] {
        return transportError(req, fmt::format("timed out after {}", formatDuration(timeout)), true);
    };
    if (auto e = ctx.err()) return fail(transportError(req, *e, e->message()));
    if (limit && Clock::now() >= *limit) return fail(timedOut());
    if (auto st = checkHeaders(req); !st) return fail(st.error());

    auto got = get(&api);
    if (!got) return fail(transportError(req, "cannot start a transfer"));
    Lease slot(*this, std::move(got));
    CURL* e = slot->easy;

    static const Body noBody = Body::bytes("");
    Hop h;
    h.req = &req;
    h.body = req.body.present() ? &req.body : &noBody;  // a bodiless POST still says Content-Length: 0
    h.resp.url = req.url;
    char errbuf[CURL_ERROR_SIZE] = {};
    CurlList hs(api);
    configure(api, e, h, req, errbuf, hs);

    // start is taken just before the transfer is added, so waited covers sending and waiting for
    // the answer.
    h.start = Clock::now();
    if (CURLMcode mc = api.multi_add_handle(slot->multi, e); mc != CURLM_OK)
        return fail(transportError(req, api.multi_strerror(mc)));
    Drive d = drive(api, slot, ctx, limit);

    // Everything needed is read from the easy handle before it leaves the multi handle, since the
    // slot is then free for the next request.
    long status = 0;
    api.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t sent = 0;
    api.easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &sent);
    char* redirect = nullptr;
    api.easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect);
    std::string redirectTo = redirect ? redirect : "";
    api.multi_remove_handle(slot->multi, e);
    h.resp.status = static_cast<int>(status);
    h.resp.bytesSent = sent;

    switch (d.stop) {
        case Drive::Stop::context: {
            // A context that stopped the loop without an error of its own still gives a
            // cancellation as the cause.
            auto err = ctx.err().value_or(Error::make<Cancelled>());
            return fail(transportError(req, err, err.message()));
        }
        case Drive::Stop::timeout: return fail(timedOut());
        case Drive::Stop::multi: return fail(transportError(req, api.multi_strerror(d.multiErr)));
        case Drive::Stop::done: break;
    }
    if (h.sinkErr) return fail(*h.sinkErr);
    if (h.readErr) return fail(transportError(req, *h.readErr, "reading the request body: " + h.readErr->message()));
    if (!d.result) return fail(transportError(req, "transfer ended without a result"));
    // A write error caused by reaching maxBody is a success with a truncated body. libcurl's error
    // buffer, when filled, is preferred to the generic text for the code.
    if (*d.result != CURLE_OK && !(*d.result == CURLE_WRITE_ERROR && h.full))
        return fail(transportError(req, lowerFirst(errbuf[0] ? errbuf : api.easy_strerror(*d.result))));
    // location is set only for a redirect status; an empty Location makes send return the answer
    // itself.
    if (isRedirect(h.resp.status)) *location = std::move(redirectTo);
    return std::move(h.resp);
}

// The time limit is fixed once here and covers every hop; an unset policy means followUpTo(10).
Result<Response> Transport::send(const Context& ctx, const Request& req) const {
    auto api = loadCurl();
    if (!api) return fail(transportError(req, api.error(), api.error().message()));
    std::optional<Clock::time_point> limit;
    if (opts_.timeout > Duration::zero()) limit = Clock::now() + opts_.timeout;
    RedirectPolicy policy = opts_.redirects ? opts_.redirects : followUpTo(10);

    Request cur = req;
    for (int followed = 0;; followed++) {
        std::string location;
        auto r = pool_->hop(**api, ctx, cur, limit, opts_.timeout, &location);
        if (!r || location.empty()) return r;

        Request next = cur;
        next.url = location;
        // For 301, 302 and 303, any method other than GET or HEAD becomes a bodiless GET, and the
        // headers describing the dropped body go with it. 307 and 308 resend the same method and
        // body, which works because every Body can be read again from its start.
        if (r->status != 307 && r->status != 308 && cur.method != "GET" && cur.method != "HEAD") {
            next.method = "GET";
            next.body = Body();
            std::erase_if(next.headers, [](const Header& h) {
                return equalFold(h.name, "Content-Type") || equalFold(h.name, "Content-Length");
            });
        }
        // Credentials stay with the host they were meant for.
        if (hostOf(location) != hostOf(cur.url))
            std::erase_if(next.headers, [](const Header& h) {
                return equalFold(h.name, "Authorization") || equalFold(h.name, "Cookie");
            });
        // The policy sees the request as it would be sent; its error ends the request with the
        // redirect target as the URL.
        auto d = policy(next, followed);
        if (!d) return fail(Error::makeWrapping<TransportError>(d.error(), cur.method, location, d.error().message()));
        if (*d == Redirect::useLast) return r;
        cur = std::move(next);
    }
}

}  // namespace base::http
