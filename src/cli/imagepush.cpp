/*
 * Uploads one image layout to the platform as a resumable push and keeps a per-push step log.
 * `layoutJob` reads the manifest, config and unique layer blobs. `uploader::run` then opens or
 * resumes a push and uploads each blob not yet on the platform, using one signed PUT or up to four
 * concurrent multipart workers, and finally finishes the push with the manifest. Push state is
 * saved as JSON in the state directory so a later run with the same org, name, tag and manifest
 * digest resumes. Every error passes through `uploader::fail`, which logs it, closes the log and
 * wraps it in a `pushError`.
 */
#include "cli/imagepush.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/quote.h"
#include "cli/globals.h"
#include "imagestore/digest.h"

namespace cli {

namespace {

// Total tries per operation in `withRetry`, counting the first one.
constexpr int kAttempts = 3;
// Upper bound on concurrent part-upload threads per multipart blob.
constexpr int kInFlight = 4;

// For an index or manifest list, `layoutJob` stops after the manifest: it reads no config and
// declares no blobs.
bool isIndex(std::string_view mt) {
    return mt == "application/vnd.oci.image.index.v1+json" ||
           mt == "application/vnd.docker.distribution.manifest.list.v2+json";
}

// The time of day in UTC: 15:22:52.
std::string clockUTC(const base::Time& t) {
    std::time_t s = static_cast<std::time_t>(t.unix());
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// 20261214T152252Z
std::string stampUTC(const base::Time& t) {
    std::time_t s = static_cast<std::time_t>(t.unix());
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

// Returns the same instant rebuilt from its Unix seconds and nanoseconds; every log line and
// failure time is stamped with it.
base::Time nowUTC() {
    auto n = base::Time::now();
    return base::Time::fromUnix(n.unix(), n.nanos(), 0);
}

// The standard Base64 of the MD5 of length bytes of r from offset.
base::Result<std::string> partMD5(const base::ReaderAt& r, std::int64_t offset, std::int64_t length) {
    // The digest is streamed through a 1 MiB buffer, so a part of any size is hashed without being
    // held in memory.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1)
        return base::fail("reading a part: md5 unavailable");
    std::vector<char> buf(1 << 20);
    for (std::int64_t done = 0; done < length;) {
        auto want =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), length - done));
        auto n = r.readAt(buf.data(), want, offset + done);
        if (!n) return base::failf("reading a part: {}", n.error());
        // A zero-byte read before `length` bytes are consumed means the file is shorter than
        // declared; this stops the loop from spinning forever.
        if (*n == 0) return base::fail("reading a part: unexpected end of the file");
        EVP_DigestUpdate(md.get(), buf.data(), *n);
        done += static_cast<std::int64_t>(*n);
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), sum, &len);
    // The raw digest bytes, not their hex form, are Base64-encoded, which is the form of HTTP's
    // Content-MD5 header.
    return base::base64Encode(std::string_view(reinterpret_cast<const char*>(sum), len));
}

const client::APIError* apiError(const base::Error& e) { return base::findError<client::APIError>(e); }

// Up to three attempts; the platform's own refusals are final at once; a
// cancelled wait ends with the context's error.
base::Status withRetry(const base::Context& ctx, base::Duration backoff, const std::function<base::Status()>& attempt) {
    for (int i = 1;; i++) {
        auto st = attempt();
        // An `APIError` is returned at once without retrying. With a backoff of 1s, a failing
        // attempt waits 1s, then 2s, and the third failure is returned.
        if (st || apiError(st.error()) || i == kAttempts) return st;
        if (!ctx.sleepFor(backoff * (1 << (i - 1)))) return base::fail(*ctx.err());
    }
}

}  // namespace

std::string gibString(std::int64_t bytes) {
    // Divides by 2^30; for example, 1610612736 bytes prints "1.5 GiB".
    return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / 1073741824.0);
}

std::string pushJob::digest() const { return "sha256:" + imagestore::sha256Hex(manifest); }

// Returns 0 for an unknown digest; callers treat 0 as "not declared".
std::int64_t pushJob::declaredSize(std::string_view d) const {
    for (const auto& b : blobs)
        if (b.Digest == d) return b.Size;
    return 0;
}

base::Result<pushJob> layoutJob(const std::string& layoutDir, const imagestore::Descriptor& desc) {
    auto layout = imagestore::Layout::open(layoutDir);
    if (!layout) return base::failf("reading {} from {}: {}", desc.digest.str(), layoutDir, layout.error());
    pushJob job;
    job.layout = layoutDir;
    job.mediaType = desc.mediaType;
    auto manifest = layout->readBlob(desc);
    if (!manifest) return base::failf("reading {} from {}: {}", desc.digest.str(), layoutDir, manifest.error());
    job.manifest = std::move(*manifest);
    if (isIndex(desc.mediaType)) return job;
    auto m = imagestore::Manifest::parse(job.manifest);
    if (!m) return base::failf("parsing manifest {}: {}", desc.digest.str(), m.error());
    auto config = layout->readBlob(m->config);
    if (!config) return base::failf("reading the config of {}: {}", desc.digest.str(), config.error());
    job.config = std::move(*config);
    for (const auto& l : m->layers) {
        std::string d = l.digest.str();
        // A layer digest already in `blobs` is skipped, so each blob is declared and uploaded once
        // even if the manifest repeats it.
        if (job.declaredSize(d) != 0 ||
            std::any_of(job.blobs.begin(), job.blobs.end(), [&](const auto& b) { return b.Digest == d; }))
            continue;
        job.blobs.push_back({d, l.size, l.mediaType});
    }
    return job;
}

base::Result<std::string> stateDir() {
    std::string home = base::xdgDir("XDG_STATE_HOME", {".local", "state"});
    // The state directory comes from XDG_STATE_HOME or the `.local/state` pair given to `xdgDir`;
    // an empty result is an error.
    if (home.empty()) return base::fail("no state directory: set XDG_STATE_HOME");
    std::string dir = base::joinPath(base::joinPath(home, "ruvi"), "pushes");
    // Mode 0700 keeps push state and logs private to the user, and `mkdirAll` creates missing
    // parents.
    if (auto st = base::mkdirAll(dir, 0700); !st) return base::failf("creating {}: {}", dir, st.error());
    return dir;
}

// The step log.

void stepLog::write(logLine l) {
    // Lines are stamped at write time, serialised as one JSON object per line, and buffered under
    // `mu_`, so concurrent part workers never interleave text.
    l.time = nowUTC();
    std::string text = base::encodeJSON(base::toJSON(l)) + "\n";
    std::lock_guard lk(mu_);
    buf_ += text;
    // In debug mode each line also goes straight to the debug stream and is flushed, whether or
    // not a log path exists yet.
    if (debug_) {
        std::fwrite(text.data(), 1, text.size(), debug_);
        std::fflush(debug_);
    }
    // Until `setPath` is called, lines only accumulate in `buf_`; lines written before a push ID
    // is known are kept and reach the first file named.
    flushLocked();
}

void stepLog::setPath(std::string path) {
    std::lock_guard lk(mu_);
    path_ = std::move(path);
    flushLocked();
}

std::string stepLog::path() const {
    std::lock_guard lk(mu_);
    return path_;
}

void stepLog::close() {
    std::lock_guard lk(mu_);
    flushLocked();
}

void stepLog::flushLocked() {
    // Nothing is written while there is no path, or when there is nothing buffered.
    if (path_.empty() || buf_.empty()) return;
    std::FILE* f = nullptr;
    // The file is opened on each flush in append mode with mode 0600, and `O_NOFOLLOW` refuses to
    // open it through a symlink.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) f = ::fdopen(fd, "a");
    if (!f) {
        if (fd >= 0) ::close(fd);
        return;  // kept for the next attempt
    }
    bool ok = std::fwrite(buf_.data(), 1, buf_.size(), f) == buf_.size();
    ok = std::fclose(f) == 0 && ok;
    // The buffer is cleared only after a complete write and close, so a failed flush keeps every
    // line for the next `write`, `setPath` or `close`.
    if (ok) buf_.clear();
}

// The failure.

pushError::pushError(std::string s, std::string p, std::string c, std::string st, std::string l, base::Time a)
    : ErrorNode([&] {
          // The message puts the sentence on its first line, then the push and code when known,
          // the quoted step and the UTC clock time, and then the log path on a "details" line.
          std::string m = s + "\n";
          if (!p.empty()) m += "push " + p + ", ";
          if (!c.empty()) m += "code " + c + ", ";
          m += fmt::format("step {}, {} UTC", base::quote(st), clockUTC(a));
          if (!l.empty()) m += "\ndetails: " + l;
          return m;
      }()),
      sentence(std::move(s)),
      push(std::move(p)),
      code(std::move(c)),
      step(std::move(st)),
      log(std::move(l)),
      at(a) {}

// Live progress: bytes sent of the bytes to send, redrawn at most ten times
// a second, on a terminal only.
class uploader::progress {
public:
    progress(base::Report& out, std::int64_t total) : out_(out), total_(total), start_(base::Clock::now()) {}

    // A reader that counts what the PUT of one attempt reads.
    class counting : public base::ReaderAt {
    public:
        counting(std::shared_ptr<const base::ReaderAt> r, std::shared_ptr<progress> p)
            : r_(std::move(r)), p_(std::move(p)) {}
        // A destroyed counter takes back the bytes it added, unless `keep` reset it, so retried
        // attempts do not inflate the total.
        ~counting() override { p_->add(-counted_.load()); }  // an attempt that failed gave nothing
        base::Result<std::size_t> readAt(char* buf, std::size_t n, std::int64_t off) const override {
            auto got = r_->readAt(buf, n, off);
            if (got) {
                counted_ += static_cast<std::int64_t>(*got);
                p_->add(static_cast<std::int64_t>(*got));
            }
            return got;
        }
        void keep() { counted_ = 0; }  // the attempt succeeded: its bytes stay counted

    private:
        std::shared_ptr<const base::ReaderAt> r_;
        std::shared_ptr<progress> p_;
        mutable std::atomic<std::int64_t> counted_{0};
    };

    void add(std::int64_t n) {
        // `sent_` is updated atomically before the lock, so concurrent readers never lose bytes
        // even when this call skips redrawing.
        std::int64_t sent = sent_ += n;
        auto now = base::Clock::now();
        std::lock_guard lk(mu_);
        // Redraws are throttled to one per 100 ms across all threads.
        if (now - drawn_ < std::chrono::milliseconds(100)) return;
        drawn_ = now;
        double secs = std::chrono::duration<double>(now - start_).count();
        double rate = secs > 0 ? static_cast<double>(sent) / secs : 0;
        // The estimate uses the average rate since start; for example, 1 GiB sent in 10 s with 3
        // GiB left gives "20s left". No estimate is printed before any byte is counted.
        std::string left = rate > 0 ? fmt::format("{:.0f}s left", static_cast<double>(total_ - sent) / rate) : "";
        out_.progress(
            fmt::format("  {} of {}  {:.1f} MiB/s  {}", gibString(sent), gibString(total_), rate / 1048576.0, left));
    }
    void clear() { out_.progress(""); }

private:
    base::Report& out_;
    std::int64_t total_;
    std::atomic<std::int64_t> sent_{0};
    base::Clock::time_point start_;
    std::mutex mu_;
    base::Clock::time_point drawn_{};
};

// The uploader.

uploader::uploader(client::Client api, uploaderOptions o, base::Report& out)
    : api_(std::move(api)), opt_(std::move(o)), out_(out), log_(opt_.debug) {}

// Push IDs name the state file; `findState` only scans names that start with "p_" and end in
// ".json".
std::string uploader::statePath() const { return base::joinPath(opt_.dir, state_.push + ".json"); }

void uploader::step(std::string name) {
    {
        std::lock_guard lk(mu_);
        stepName_ = name;
    }
    // The name is stored under `mu_` so `fail` and `put` can read it from worker threads, and it
    // is logged as its own line.
    log_.write({.step = std::move(name)});
}

std::string uploader::currentStep() {
    std::lock_guard lk(mu_);
    return stepName_;
}

base::Error uploader::fail(const base::Error& e) {
    std::string sentence = e.message(), code, push = state_.push;
    if (const auto* api = apiError(e)) {
        code = api->Code;
        if (push.empty()) push = api->Push;
        // These three refusal codes get the platform's message without a trailing full stop,
        // followed by advice; other API errors keep their own message.
        if (code == "push_limit" || code == "bytes_limit" || code == "push_in_flight") {
            std::string m = api->Message;
            if (m.ends_with('.')) m.pop_back();
            sentence = m +
                       ". Pushing is for finished images. Iterate in a running session or the lab's init scripts, and "
                       "push once the image is done.";
        }
        // API failures log method, path, status and code; object-store errors only take their
        // code; other errors log just their message.
        log_.write({.step = currentStep(),
                    .method = api->Method,
                    .url = api->Path,
                    .status = api->Status,
                    .msg = api->Code + ": " + api->Message});
    } else if (const auto* r2 = base::findError<client::r2Error>(e)) {
        code = r2->Code;
    } else {
        log_.write({.step = currentStep(), .msg = e.message()});
    }
    // The log is closed before wrapping so its file is complete when `pushError` reports its path.
    log_.close();
    return base::Error::makeWrapping<pushError>(e, sentence, push, code, currentStep(), log_.path(), nowUTC());
}

std::optional<std::pair<pushState, std::string>> uploader::findState(const pushJob& job) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(opt_.dir, ec)) {
        std::string n = e.path().filename().string();
        if (n.starts_with("p_") && n.ends_with(".json")) names.push_back(n);
    }
    // Files are checked in sorted name order, and the first matching one wins.
    std::sort(names.begin(), names.end());
    auto now = base::Time::now();
    for (const auto& n : names) {
        std::string path = base::joinPath(opt_.dir, n);
        auto text = base::readFile(path);
        // Unreadable or undecodable files and records without a push ID are skipped and left on
        // disk.
        if (!text) continue;
        auto st = base::decodeRecord<pushState>(*text);
        if (!st || st->push.empty()) continue;
        // Expired state is deleted on sight, whatever image it belongs to; a zero expiry never
        // expires.
        if (!st->expires_at.isZero() && st->expires_at < now) {
            std::filesystem::remove(path, ec);
            continue;
        }
        // A push is resumed only for the same org, name, tag and manifest digest, so a rebuilt
        // image starts a new push.
        if (st->org == job.org && st->name == job.name && st->tag == job.tag && st->manifest_digest == job.digest())
            return std::pair{std::move(*st), path};
    }
    return std::nullopt;
}

base::Status uploader::saveState() {
    std::string text = base::encodeJSON(base::toJSON(state_), true) + "\n";
    if (auto st = base::writeFileAtomic(statePath(), text, 0600); !st)
        return base::failf("saving the push state: {}", st.error());
    return {};
}

base::Result<client::Push> uploader::open(const base::Context& ctx, const pushJob& job) {
    std::error_code ec;
    if (auto saved = findState(job)) {
        auto& [st, path] = *saved;
        if (opt_.restart) {
            step("abort " + st.push);
            (void)api_.DeletePush(ctx, st.push);
            std::filesystem::remove(path, ec);
        } else {
            state_ = st;
            log_.setPath(base::joinPath(opt_.dir, state_.push + ".log"));
            step("resume");
            auto p = api_.ResumePush(ctx, state_.push);
            if (p) {
                resumed_ = true;
                return p;
            }
            const auto* api = apiError(p.error());
            // Only 404 or 410 means the platform no longer holds the push; then the state file is
            // removed and a fresh push starts. Any other error fails the command.
            if (!api || (api->Status != 404 && api->Status != 410)) return base::fail(fail(p.error()));
            log_.write({.step = "resume", .status = api->Status, .msg = api->Code});
            log_.close();
            std::filesystem::remove(path, ec);
        }
    }
    // Clears any state loaded for a failed resume before starting again.
    state_ = {};
    step("start");
    client::PushStart start{job.name,
                            "",
                            job.tag,
                            job.digest(),
                            job.mediaType,
                            base::List<client::PushBlobDecl>(job.blobs),
                            fmt::format("{}/{} {}/{}", binary, buildVersion, base::osName(), base::archName())};
    // Without an organisation the image name moves into the second field and `Name` is left empty.
    if (job.org.empty()) std::swap(start.Name, start.Repo);
    auto p = api_.StartPush(ctx, job.org, start);
    if (!p) {
        // A refused start has no push ID, so its log goes to a timestamped "refused-" file in the
        // state directory.
        log_.setPath(base::joinPath(opt_.dir, "refused-" + stampUTC(nowUTC()) + ".log"));
        return base::fail(fail(p.error()));
    }
    state_ = {p->ID, job.org, job.name, job.tag, job.digest(), p->ExpiresAt};
    log_.setPath(base::joinPath(opt_.dir, state_.push + ".log"));
    log_.write({.step = "start", .status = 201, .msg = state_.push});
    // State is saved only after the platform accepts the push, so a later run can resume it.
    if (auto st = saveState(); !st) return base::fail(st.error());
    return p;
}

void uploader::announce(const client::Push& p, const pushJob& job) {
    std::int64_t count = 0, bytes = 0;
    for (const auto& b : p.Blobs) {
        // Blobs the platform already has ("exists") or finished ("done") are neither counted nor
        // uploaded.
        if (b.State == "exists" || b.State == "done") continue;
        count++;
        bytes += job.declaredSize(b.Digest);
    }
    out_.line(fmt::format("{} {}: {} of {} layers to upload ({}), the rest already on the platform",
                          resumed_ ? "resuming push" : "push", state_.push, count, p.Blobs.size(), gibString(bytes)));
    // A progress bar is created only when the report shows progress, and its total is only the
    // bytes still to send.
    if (out_.showsProgress()) progress_ = std::make_shared<progress>(out_, bytes);
}

base::Result<client::OrgImage> uploader::run(const base::Context& ctx, const pushJob& job) {
    struct Closer {
        stepLog& l;
        ~Closer() { l.close(); }
    } closer{log_};
    auto p = open(ctx, job);
    if (!p) return base::fail(p.error());
    announce(*p, job);
    int n = static_cast<int>(p->Blobs.size());
    for (int i = 0; i < n; i++) {
        const auto& b = p->Blobs[static_cast<std::size_t>(i)];
        if (b.State == "exists" || b.State == "done") continue;
        // Blob positions are passed 1-based for the "layer i of n" labels.
        if (auto st = blob(ctx, i + 1, n, job, b); !st) {
            if (progress_) progress_->clear();
            return base::fail(st.error());
        }
    }
    if (progress_) progress_->clear();
    step("finish");
    auto img = api_.FinishPush(ctx, state_.push, job.manifest,
                               job.config.empty() ? std::nullopt : std::optional<std::string_view>(job.config));
    if (!img) return base::fail(fail(img.error()));
    log_.write({.step = "finish", .status = 201});
    std::error_code ec;
    // The state file is removed only after the platform returns the finished image; a failure at
    // any earlier step keeps it for resuming.
    std::filesystem::remove(statePath(), ec);
    return img;
}

// One blob.

base::Status uploader::blob(const base::Context& ctx, int i, int n, const pushJob& job, const client::PushBlob& b) {
    // The platform's size and part size win; the job's declared size and `kPartSize` are
    // fallbacks.
    std::int64_t size = b.Size != 0 ? b.Size : job.declaredSize(b.Digest);
    std::int64_t partSize = b.PartSize != 0 ? b.PartSize : kPartSize;
    std::int64_t parts = b.Parts;
    // Counted with the part size the parts are cut at, so that the parts
    // always cover the whole blob.
    if (parts == 0 && size > kPartSize) parts = (size + partSize - 1) / partSize;
    // The label's parenthesis is left open; each step name and error message appends the ")".
    std::string label = fmt::format("layer {} of {} ({}", i, n, imagestore::shortHex(b.Digest));
    std::string hex = b.Digest.starts_with("sha256:") ? b.Digest.substr(7) : b.Digest;
    std::string path = base::joinPath(base::joinPath(base::joinPath(job.layout, "blobs"), "sha256"), hex);
    auto file = base::FileReaderAt::open(path);
    if (!file) return base::fail(fail(base::errorf("opening {}): {}", label, file.error())));
    // Fewer than two parts means one signed PUT; otherwise the parts are uploaded concurrently.
    base::Status st = parts < 2 ? single(ctx, label, b, *file, size) : multipart(ctx, label, b, *file, size, parts);
    if (!st) return st;
    out_.line(fmt::format("  layer {} of {} {} {} uploaded", i, n, imagestore::shortHex(b.Digest), gibString(size)));
    return {};
}

base::Status uploader::single(const base::Context& ctx, const std::string& label, const client::PushBlob& b,
                              const std::shared_ptr<base::FileReaderAt>& file, std::int64_t size) {
    step("upload " + label + ")");
    // A blob already in the "uploaded" state skips the PUT and only needs completing.
    if (b.State != "uploaded") {
        // Each attempt requests a fresh signed URL, so a retry never reuses a URL that failed.
        auto st = withRetry(ctx, opt_.backoff, [&]() -> base::Status {
            auto urls = api_.PushURLs(ctx, state_.push, b.Digest, std::nullopt);
            if (!urls) return base::fail(urls.error());
            if (urls->size() != 1) return base::failf("the api signed {} URLs for a single upload", urls->size());
            auto etag = put(ctx, (*urls)[0], file, 0, size);
            if (!etag) return base::fail(etag.error());
            return {};
        });
        if (!st) return base::fail(fail(st.error()));
    }
    step("complete " + label + ")");
    if (auto st = api_.CompleteBlob(ctx, state_.push, b.Digest, std::nullopt); !st) return base::fail(fail(st.error()));
    return {};
}

base::Status uploader::multipart(const base::Context& ctx, const std::string& label, const client::PushBlob& b,
                                 const std::shared_ptr<base::FileReaderAt>& file, std::int64_t size,
                                 std::int64_t parts) {
    std::int64_t partSize = b.PartSize != 0 ? b.PartSize : kPartSize;
    // The parts must cover the blob exactly, the last one short or full.
    if (partSize <= 0 || parts <= 0 || (parts - 1) > (size - 1) / partSize || parts * partSize < size)
        return base::fail(
            fail(base::errorf("the platform cut {} bytes into {} parts of {} bytes", size, parts, partSize)));
    // Parts the platform reports as done keep their ETags and are not sent again.
    auto done = doneParts(b.Digest, b);

    std::vector<std::int64_t> todo;
    for (std::int64_t k = 1; k <= parts; k++)
        if (!done.contains(k)) todo.push_back(k);

    // A child context shared by all workers: cancelling it stops the others without cancelling the
    // command.
    auto group = ctx.withCancel();
    std::mutex qmu;
    std::size_t next = 0;
    std::optional<base::Error> first;
    bool stepTaken = false;
    auto work = [&] {
        for (;;) {
            std::int64_t k;
            {
                std::lock_guard lk(qmu);
                if (next == todo.size() || group.done()) return;
                k = todo[next++];
            }
            std::int64_t offset = (k - 1) * partSize;
            // Every part is `partSize` long except the last, which takes the remainder: with a
            // size of 250 and a part size of 100, part 3 starts at 200 and is 50 bytes.
            std::int64_t length = std::min(partSize, size - offset);
            std::string partLabel = fmt::format("upload {}, part {} of {})", label, k, parts);
            base::Status st;
            auto md5 = partMD5(*file, offset, length);
            if (!md5) {
                st = base::fail(md5.error());
            } else {
                st = withRetry(group, opt_.backoff, [&]() -> base::Status {
                    auto urls = api_.PushURLs(group, state_.push, b.Digest, std::vector<client::PartSum>{{k, *md5}});
                    if (!urls) return base::fail(urls.error());
                    if (urls->size() != 1 || (*urls)[0].Number != k)
                        return base::failf("the api did not sign part {}", k);
                    auto etag = put(group, (*urls)[0], file, offset, length);
                    if (!etag) return base::fail(etag.error());
                    recordPart(b.Digest, k, std::move(*etag));
                    return {};
                });
            }
            if (st) continue;
            // Errors caused by cancelling the group do not name the failing step or log a line;
            // only the first real failure does.
            bool cancelled = group.done() && st.error().find<base::Cancelled>();
            {
                std::lock_guard lk(qmu);
                if (!first) first = st.error();
                if (!cancelled && !stepTaken) {
                    stepTaken = true;
                    // `qmu` is locked before `mu_`; that order must be kept to avoid deadlock.
                    std::lock_guard slk(mu_);
                    stepName_ = partLabel;
                }
            }
            if (!cancelled) log_.write({.step = partLabel});
            group.cancel();
            return;
        }
    };
    std::vector<std::thread> workers;
    // At most `kInFlight` threads are started, and fewer when fewer parts remain.
    for (int w = 0; w < kInFlight && static_cast<std::size_t>(w) < todo.size(); w++) workers.emplace_back(work);
    for (auto& t : workers) t.join();
    if (first) {
        // A failure of the command's own context is that context's error.
        if (auto e = ctx.err()) return base::fail(fail(*e));
        return base::fail(fail(*first));
    }
    step("complete " + label + ")");
    // The part list includes both parts reported done earlier and parts uploaded in this run,
    // ordered by part number.
    if (auto st = api_.CompleteBlob(ctx, state_.push, b.Digest, partList(b.Digest)); !st)
        return base::fail(fail(st.error()));
    return {};
}

base::Result<std::string> uploader::put(const base::Context& ctx, const client::SignedURL& u,
                                        const std::shared_ptr<const base::ReaderAt>& r, std::int64_t offset,
                                        std::int64_t size) {
    std::shared_ptr<const base::ReaderAt> body = r;
    std::shared_ptr<progress::counting> counted;
    // The counting wrapper is used only when a progress bar exists.
    if (progress_) body = counted = std::make_shared<progress::counting>(r, progress_);
    client::PutOutcome o;
    auto etag = api_.PutSignedURL(ctx, u.URL, u.Headers, body, offset, size, &o);
    // Only a successful PUT keeps its bytes in the progress total.
    if (etag && counted) counted->keep();
    std::string url = client::redactURL(u.URL);
    // A status of 0 with an error means no HTTP response arrived, so only the error message is
    // logged; otherwise the status, object-store code (for 300 and up), bytes sent and duration
    // are logged.
    if (o.Status == 0 && !etag)
        log_.write({.step = currentStep(), .method = "PUT", .url = url, .msg = etag.error().message()});
    else
        log_.write({.step = currentStep(),
                    .method = "PUT",
                    .url = url,
                    .status = o.Status,
                    .r2_code = o.Status >= 300 ? o.Code : "",
                    .bytes = o.BytesSent,
                    .ms = o.Took.count()});
    return etag;
}

std::map<std::int64_t, std::string> uploader::doneParts(const std::string& digest, const client::PushBlob& b) {
    std::lock_guard lk(mu_);
    // The blob's map is reset from the platform's `PartsDone` list each time, so stale local ETags
    // never survive a resume.
    auto& m = parts_[digest];
    m.clear();
    for (const auto& p : b.PartsDone) m[p.Number] = p.ETag;
    return m;
}

void uploader::recordPart(const std::string& digest, std::int64_t k, std::string etag) {
    std::lock_guard lk(mu_);
    // Called concurrently by part workers, so the map is only touched under `mu_`.
    parts_[digest][k] = std::move(etag);
}

std::vector<client::PartETag> uploader::partList(const std::string& digest) {
    std::lock_guard lk(mu_);
    std::vector<client::PartETag> out;
    for (const auto& [k, e] : parts_[digest]) out.push_back({k, e});
    return out;
}

}  // namespace cli
