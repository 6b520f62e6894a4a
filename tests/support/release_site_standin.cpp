/*
 * Serves release files over loopback HTTP for update tests, and makes Ed25519 keys and signatures
 * through the openssl command. Every GET goes to Impl::serve, which records the path and looks it
 * up in a map filled by serve, serveStream, serveCutShort, redirect or publish. Each entry is
 * either a fixed answer, a chunked body produced while sending, or a declared length cut off
 * halfway. Entries are held as shared_ptr to const, so a request keeps its entry even if the test
 * replaces or removes the path meanwhile. mu guards both the map and the record of requests.
 */
#include "support/release_site_standin.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <openssl/evp.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/process.h"
#include "support/loopback.h"

namespace testsupport {

namespace {

// Runs openssl with the arguments; its standard output, or an exception
// (tests cannot go on without keys).
std::string openssl(std::vector<std::string> args, std::string_view input = {}) {
    base::ProcessRequest req;
    req.argv = {"openssl"};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    req.in = base::Stdio::Pipe;
    req.out = req.err = base::Stdio::Pipe;
    auto r = base::runProcess(base::Context::background(), req, input);
    if (!r) throw std::runtime_error("openssl: " + r.error().message());
    // args[0] is the openssl subcommand, which names the failing step in the message.
    if (r->status.code != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r->err);
    return r->out;
}

}  // namespace

ReleaseKey ReleaseKey::generate(const std::string& pemPath) {
    // Throws if openssl fails, so a returned key always has its PEM file on disk.
    openssl({"genpkey", "-algorithm", "ed25519", "-out", pemPath});
    return load(pemPath);
}

ReleaseKey ReleaseKey::load(const std::string& pemPath) {
    ReleaseKey k;
    k.pem_ = pemPath;
    // The DER public key ends with the 32 raw bytes.
    std::string der = openssl({"pkey", "-in", pemPath, "-pubout", "-outform", "DER"});
    // Taking the last 32 bytes rather than a fixed offset needs only this length check.
    if (der.size() < 32) throw std::runtime_error("openssl pkey: short public key");
    k.public_ = base::base64Encode(std::string_view(der).substr(der.size() - 32));
    return k;
}

std::string ReleaseKey::sign(std::string_view data) const {
    // Ed25519 signs in one pass over the message: pkeyutl wants it as a file.
    std::string msg = pem_ + ".XXXXXX";
    // The unique suffix puts the message file beside the key; the descriptor is closed at once and
    // the file is then written by path.
    int fd = ::mkstemp(msg.data());
    if (fd < 0) throw std::runtime_error("mkstemp " + msg + " failed");
    ::close(fd);
    if (!base::writeFile(msg, data, 0600)) throw std::runtime_error("writing " + msg + " failed");
    std::string sig;
    // The temporary message is removed whether signing throws or not; the catch rethrows the same
    // exception.
    try {
        sig = openssl({"pkeyutl", "-sign", "-inkey", pem_, "-rawin", "-in", msg});
    } catch (...) {
        ::unlink(msg.c_str());
        throw;
    }
    ::unlink(msg.c_str());
    // openssl prints the raw signature bytes, so they are Base64-encoded here.
    return base::base64Encode(sig);
}

std::string sha256Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // For SHA-256, len comes back as 32, giving 64 lowercase hex digits; each byte becomes its
    // high nibble, then its low one, so 0x3f gives "3f".
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; i++) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

struct ReleaseSiteStandIn::Impl {
    struct Entry {
        Answer answer;
        std::int64_t streamed = -1;  // a produced body of this size
        std::int64_t cutShort = -1;  // a declared length that is not sent
    };
    Loopback lb;
    bool listening = false;
    mutable std::mutex mu;
    std::map<std::string, std::shared_ptr<const Entry>> paths;
    std::vector<std::string> recorded;

    void set(std::string path, Entry e) {
        std::lock_guard lk(mu);
        paths[std::move(path)] = std::make_shared<const Entry>(std::move(e));
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        std::shared_ptr<const Entry> e;
        {
            std::lock_guard lk(mu);
            recorded.push_back(req.path);
            // The path is recorded before the lookup, so requests for unknown paths also count in
            // requests() and hits().
            if (auto it = paths.find(req.path); it != paths.end()) e = it->second;
        }
        if (!e) {
            res.status = 404;
            res.set_content("404 page not found\n", "text/plain; charset=utf-8");
            return;
        }
        const Answer& a = e->answer;
        // The delay comes before the status and headers are set, so the client waits for the whole
        // response.
        if (a.delay.count() > 0) lb.sleep(a.delay);
        res.status = a.status;
        for (const auto& [k, v] : a.headers) res.set_header(k, v);
        if (e->streamed >= 0) {
            // left is shared so that the count of bytes still to send survives across provider
            // calls. Size 100000 sends 65536, then 34464 bytes, and the third call signals done().
            auto left = std::make_shared<std::int64_t>(e->streamed);
            res.set_chunked_content_provider("application/octet-stream", [left](size_t, httplib::DataSink& sink) {
                // A single 64 KiB block of 'x' is built once and reused by every stream.
                static const std::string block(1 << 16, 'x');
                if (*left == 0) {
                    sink.done();
                    return true;
                }
                auto n = static_cast<std::size_t>(std::min<std::int64_t>(*left, block.size()));
                *left -= static_cast<std::int64_t>(n);
                return sink.write(block.data(), n);
            });
        } else if (e->cutShort >= 0) {
            // Only half is ever written. For length 10, the call at offset 0 writes 5 bytes, and
            // the next at offset 5 returns false, dropping the connection with 5 declared bytes
            // unsent. Length 0 or 1 sends nothing.
            std::int64_t half = e->cutShort / 2;
            res.set_content_provider(static_cast<std::size_t>(e->cutShort), "application/octet-stream",
                                     [half](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (static_cast<std::int64_t>(offset) >= half) return false;  // hang up
                                         std::string piece(static_cast<std::size_t>(half), 'x');
                                         return sink.write(piece.data(), piece.size());
                                     });
        } else {
            res.set_content(a.body, "application/octet-stream");
        }
    }
};

ReleaseSiteStandIn::ReleaseSiteStandIn(int port) : impl_(std::make_unique<Impl>()) {
    // ".*" matches every path, so every GET reaches serve, and unknown paths get their 404 there.
    impl_->lb.server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); });
    // A failed start shows only through listening().
    impl_->listening = impl_->lb.start(port);
}

ReleaseSiteStandIn::~ReleaseSiteStandIn() { impl_->lb.stop(); }

bool ReleaseSiteStandIn::listening() const { return impl_->listening; }

std::string ReleaseSiteStandIn::url() const { return impl_->lb.url(); }

// An Entry given only its answer keeps streamed and cutShort at -1, which selects the plain body
// in serve.
void ReleaseSiteStandIn::serve(std::string path, Answer a) { impl_->set(std::move(path), {std::move(a)}); }

void ReleaseSiteStandIn::serveStream(std::string path, std::int64_t size) {
    // cutShort stays -1; serve checks streamed first anyway.
    impl_->set(std::move(path), {Answer{}, size});
}

void ReleaseSiteStandIn::serveCutShort(std::string path, std::int64_t length) {
    impl_->set(std::move(path), {Answer{}, -1, length});
}

void ReleaseSiteStandIn::redirect(std::string path, std::string location, int status) {
    // An empty body with a Location header; the declaration supplies 302 as the default status.
    serve(std::move(path), Answer{status, ""}.with("Location", std::move(location)));
}

void ReleaseSiteStandIn::remove(const std::string& path) {
    std::lock_guard lk(impl_->mu);
    impl_->paths.erase(path);
}

std::string ReleaseSiteStandIn::sums(const std::map<std::string, std::string>& files) {
    std::string out;
    // Lines follow the sha256sum layout of hash, two spaces and name, and std::map orders them by
    // file name.
    for (const auto& [name, bytes] : files) out += sha256Hex(bytes) + "  " + name + "\n";
    return out;
}

void ReleaseSiteStandIn::publish(const std::string& version, const std::map<std::string, std::string>& files,
                                 const ReleaseKey& key) {
    serveFile("/releases/latest.txt", version + "\n");
    std::string list = sums(files);
    // The signature covers exactly the text served as SHA256SUMS next; only the .sig gets a
    // trailing newline.
    serveFile(dir(version) + "SHA256SUMS.sig", key.sign(list) + "\n");
    serveFile(dir(version) + "SHA256SUMS", std::move(list));
    for (const auto& [name, bytes] : files) serveFile(dir(version) + name, bytes);
}

std::vector<std::string> ReleaseSiteStandIn::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->recorded;
}

int ReleaseSiteStandIn::hits(std::string_view path) const {
    std::lock_guard lk(impl_->mu);
    // Counts exact matches of the recorded path, so "/releases/latest.txt" and
    // "/releases/latest.txt/" are different paths.
    return static_cast<int>(std::count(impl_->recorded.begin(), impl_->recorded.end(), path));
}

}  // namespace testsupport
