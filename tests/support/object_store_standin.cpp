/*
 * Implements the loopback object store. A Loopback server sends every PUT to Impl::put, which
 * streams the body through an FNV-1a hash and an MD5, keeps up to 1 MiB of it and records a
 * StoredPut, and every GET to Impl::get, which serves bytes from serve() or from the newest stored
 * PUT. The public setters only queue or set state under Impl::mu: scripted answers, drop counts,
 * slow suffixes, the store hook and GET cuts. The handlers take that state under the same lock and
 * do the slow work outside it (hashing, hooks, sleeping). The constructor registers every route
 * before it calls lb.start().
 */
#include "support/object_store_standin.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/base64.h"

#include "support/loopback.h"

namespace testsupport {

namespace {

// Bodies up to this many bytes (1 MiB) are kept in StoredPut::body. Larger ones are still hashed
// and counted, but their kept prefix is discarded after the read.
constexpr std::size_t kKeepBytes = 1 << 20;

// FNV-1a, 64 bits: cheap enough that the stand-in never slows an upload
// benchmark down, and any change of a byte changes it.
struct Fnv {
    // The 64-bit FNV offset basis. Each byte is XORed in and then multiplied by the prime, so the
    // hash depends on the order of the bytes as well as their values.
    std::uint64_t h = 1469598103934665603ull;
    void add(std::string_view s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ull;
        }
    }
    // Gives 16 zero-padded hex digits inside quotes, so every ETag is 18 characters long; a hash
    // of 0x1f gives "000000000000001f" in quotes.
    std::string etag() const { return fmt::format("\"{:016x}\"", h); }
};

}  // namespace

// Returns the first header whose name matches without regard to case, or nullopt when none does.
// The sizes are compared first, so std::equal never reads past the end of name.
std::optional<std::string> StoredPut::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    return std::nullopt;
}

// Shared between the server threads and the test thread. Every field below lb is read or written
// only while mu is held.
struct ObjectStoreStandIn::Impl {
    Loopback lb;
    mutable std::mutex mu;
    // Filled by failNext and used up from the front, one answer per PUT that is not dropped.
    std::deque<Answer> scripted;
    // The number of upcoming PUTs to cut off; each dropNext adds one.
    int drops = 0;
    // When several suffixes match, the last one registered wins, because the loop in put keeps
    // overwriting slowBy.
    std::vector<std::pair<std::string, std::chrono::milliseconds>> slowPaths;
    int successStatus = 200;
    std::vector<StoredPut> puts;
    std::function<void(const StoredPut&)> stored;
    // Filled by serve(). An entry here takes priority over any stored PUT to the same path.
    std::map<std::string, std::string> served;
    struct Cut {
        std::size_t after;
        std::function<void()> then;
        std::chrono::milliseconds hold;
    };
    // A GET takes one cut only when it finds bytes, so a 404 leaves the queue untouched.
    std::deque<Cut> cuts;
    std::vector<std::string> gets;

    void get(const httplib::Request& req, httplib::Response& res) {
        // Objects are looked up by path alone, so fetching a key with different signature queries
        // gives the same bytes. The full target is still logged in gets.
        std::string path = req.target.substr(0, req.target.find('?'));
        std::optional<std::string> bytes;
        std::optional<Cut> cut;
        {
            std::lock_guard lk(mu);
            gets.push_back(req.target);
            if (auto it = served.find(path); it != served.end()) bytes = it->second;
            // Searches newest first and takes the first PUT to this path with a status below 300,
            // so later successful uploads replace earlier ones.
            for (auto p = puts.rbegin(); !bytes && p != puts.rend(); ++p)
                if (p->path == path && p->status < 300) bytes = p->body;
            // The cut is taken in the same locked section as the lookup, so two concurrent GETs
            // never share one cut.
            if (bytes && !cuts.empty()) {
                cut = std::move(cuts.front());
                cuts.pop_front();
            }
        }
        if (!bytes) {
            res.status = 404;
            res.set_content(xmlError("NoSuchKey", "The specified key does not exist."), "application/xml");
            return;
        }
        // Held in a shared_ptr because the content provider is copied into httplib and runs after
        // get returns.
        auto body = std::make_shared<std::string>(std::move(*bytes));
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [this, body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // With a cut, only the first min(after, size) bytes are
                                     // offered. For example, a size of 100000 and after of 70000
                                     // sends 65536 bytes, then 4464, then reaches the cut branch.
                                     std::size_t end = cut ? std::min(cut->after, body->size()) : body->size();
                                     if (offset < end) {
                                         std::size_t n = std::min({length, end - offset, std::size_t(64 * 1024)});
                                         return sink.write(body->data() + offset, n);
                                     }
                                     // Cut: what was sent is all the client gets.
                                     if (!cut) return false;
                                     // then() runs on the server thread once the partial body has
                                     // been written, so a test can act while the client holds half
                                     // a download. The sleep keeps the connection open for hold,
                                     // or for less if the server stops first.
                                     if (cut->then) cut->then();
                                     lb.sleep(cut->hold);
                                     return false;
                                 });
    }

    using Reader = std::function<void(std::function<bool(const char*, size_t)>)>;

    // read passes the body chunks to its callback. The reader used for empty PUTs never calls it,
    // which leaves a size of 0, an empty body and the ETag of no bytes.
    void put(const httplib::Request& req, httplib::Response& res, const Reader& read) {
        StoredPut p;
        auto q = req.target.find('?');
        p.path = req.target.substr(0, q);
        if (q != std::string::npos) p.query = req.target.substr(q + 1);
        p.headers = Loopback::headersOf(req);
        p.remotePort = req.remote_port;
        bool drop = false;
        std::chrono::milliseconds slowBy{0};
        {
            std::lock_guard lk(mu);
            // Decided under the lock, so each dropNext call affects exactly one PUT even when
            // uploads run concurrently.
            if (drops > 0) drops--, drop = true;
            for (const auto& [suffix, d] : slowPaths)
                if (p.path.ends_with(suffix)) slowBy = d;
        }
        if (drop) {
            // Read a piece, stop, and close without an answer: the content
            // provider fails after the headers, so the connection is cut.
            read([&](const char*, size_t n) {
                p.size += static_cast<std::int64_t>(n);
                return false;
            });
            res.set_content_provider(1, "application/octet-stream",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            std::lock_guard lk(mu);
            // Recorded with the default status 0 and no ETag, so object() never returns it.
            puts.push_back(std::move(p));
            return;
        }
        Fnv sum;
        // The unique_ptr frees the digest context on every path out of put.
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
        read([&](const char* data, size_t n) {
            std::string_view chunk(data, n);
            sum.add(chunk);
            EVP_DigestUpdate(md5.get(), data, n);
            // Appends only what still fits under kKeepBytes; with 1048000 bytes already kept, a
            // 4096-byte chunk adds only 576.
            if (p.body.size() < kKeepBytes) p.body.append(chunk.substr(0, kKeepBytes - p.body.size()));
            p.size += static_cast<std::int64_t>(n);
            return true;
        });
        // Once the total passes the limit, the truncated prefix is dropped too, so body always
        // holds either the whole object or nothing.
        if (static_cast<std::size_t>(p.size) > kKeepBytes) p.body.clear();
        p.etag = sum.etag();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(md5.get(), digest, &len);
        // Holds a scripted answer or a BadDigest refusal; when it is empty, the PUT is answered
        // with successStatus and its ETag.
        std::optional<Answer> a;
        std::function<void(const StoredPut&)> hook;
        {
            std::lock_guard lk(mu);
            // A scripted answer is used up even when the MD5 matches, and while one is pending the
            // Content-MD5 check is skipped.
            if (!scripted.empty()) {
                a = std::move(scripted.front());
                scripted.pop_front();
            }
            auto want = p.header("Content-MD5");
            // Runs only when the client sent Content-MD5. The value is compared with the standard
            // Base64 of the raw digest, the same string contentMD5() produces.
            if (!a && want && *want != base::base64Encode(std::string_view(reinterpret_cast<char*>(digest), len)))
                a = Answer::text(400,
                                 xmlError("BadDigest", "The Content-MD5 you specified did not match what we received."),
                                 "application/xml");
            // A scripted answer with a status below 300 still counts as stored: the hook runs and
            // object() can return the PUT.
            p.status = a ? a->status : successStatus;
            if (p.status < 300) hook = stored;
        }
        if (hook) hook(p);
        // The slow-path delay applies only to unscripted PUTs; a scripted answer waits for its own
        // delay instead.
        if (!a && slowBy.count() > 0) lb.sleep(slowBy);
        if (a) {
            if (a->delay.count() > 0) lb.sleep(a->delay);
            res.status = a->status;
            std::string contentType;
            for (const auto& [k, v] : a->headers) {
                if (k == "Content-Type")
                    contentType = v;
                else
                    res.set_header(k, v);
            }
            // Content-Type is taken out of the header list because set_content sets it. When the
            // answer had none, the header set from the empty string is removed again.
            res.set_content(a->body, contentType.c_str());
            if (contentType.empty()) res.headers.erase("Content-Type");
        } else {
            res.status = p.status;
            res.set_header("ETag", p.etag);
        }
        std::lock_guard lk(mu);
        // Added only after any delay has passed, so a slow PUT shows up in puts() once its answer
        // is ready.
        puts.push_back(std::move(p));
    }
};

ObjectStoreStandIn::ObjectStoreStandIn() : impl_(std::make_unique<Impl>()) {
    auto& s = impl_->lb.server;
    s.Put(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
        impl_->put(req, res, [&](std::function<bool(const char*, size_t)> f) { read(std::move(f)); });
    });
    s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->get(req, res); });
    // An empty PUT never reaches the streaming handler.
    s.Put(".*", [this](const httplib::Request& req, httplib::Response& res) {
        impl_->put(req, res, [](const std::function<bool(const char*, size_t)>&) {});
    });
    // Started last, after every route has been registered.
    impl_->lb.start();
}

ObjectStoreStandIn::~ObjectStoreStandIn() { impl_->lb.stop(); }

std::string ObjectStoreStandIn::url() const { return impl_->lb.url(); }

// Puts the key under /bucket/ without escaping it and adds a fixed query. Both get and put ignore
// that query when they locate the object.
std::string ObjectStoreStandIn::signedURL(std::string_view key) const {
    return fmt::format("{}/bucket/{}?X-Credential=standin&X-Signature=5ecre7516&X-Expires=900", url(), key);
}

void ObjectStoreStandIn::failNext(Answer a) {
    std::lock_guard lk(impl_->mu);
    impl_->scripted.push_back(std::move(a));
}

void ObjectStoreStandIn::dropNext() {
    std::lock_guard lk(impl_->mu);
    impl_->drops++;
}

void ObjectStoreStandIn::slow(std::string suffix, std::chrono::milliseconds d) {
    std::lock_guard lk(impl_->mu);
    impl_->slowPaths.emplace_back(std::move(suffix), d);
}

void ObjectStoreStandIn::onStored(std::function<void(const StoredPut&)> f) {
    std::lock_guard lk(impl_->mu);
    impl_->stored = std::move(f);
}

void ObjectStoreStandIn::setSuccessStatus(int status) {
    std::lock_guard lk(impl_->mu);
    impl_->successStatus = status;
}

void ObjectStoreStandIn::serve(std::string path, std::string bytes) {
    std::lock_guard lk(impl_->mu);
    impl_->served[std::move(path)] = std::move(bytes);
}

void ObjectStoreStandIn::cutNextGet(std::size_t after, std::function<void()> then, std::chrono::milliseconds hold) {
    std::lock_guard lk(impl_->mu);
    impl_->cuts.push_back({after, std::move(then), hold});
}

std::vector<std::string> ObjectStoreStandIn::gets() const {
    std::lock_guard lk(impl_->mu);
    return impl_->gets;
}

std::vector<StoredPut> ObjectStoreStandIn::puts() const {
    std::lock_guard lk(impl_->mu);
    return impl_->puts;
}

// Searches newest first and skips cut connections (status 0) and refused PUTs, so a failed retry
// does not hide an earlier success.
std::optional<StoredPut> ObjectStoreStandIn::object(std::string_view path) const {
    std::lock_guard lk(impl_->mu);
    for (auto it = impl_->puts.rbegin(); it != impl_->puts.rend(); ++it)
        if (it->path == path && it->status < 300) return *it;
    return std::nullopt;
}

std::string ObjectStoreStandIn::xmlError(std::string_view code, std::string_view message) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message></Error>", code,
        message);
}

// Uses the same hash that put applies while streaming, so a test can predict the ETag header for
// known bytes.
std::string ObjectStoreStandIn::etagOf(std::string_view bytes) {
    Fnv f;
    f.add(bytes);
    return f.etag();
}

// A one-shot MD5 that matches the comparison in put. MD5's 16 bytes give 24 Base64 characters.
std::string ObjectStoreStandIn::contentMD5(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    return base::base64Encode(std::string_view(reinterpret_cast<char*>(digest), len));
}

}  // namespace testsupport
