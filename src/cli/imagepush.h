// Sending a built image to the organisation: the push job read from the
// build's OCI layout, and the uploader that declares its layers, sends what
// the object store does not hold yet (in parts, four at a time, for large
// layers), survives an interrupted run through a state file, and logs every
// step and request to a step log.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/record.h"
#include "base/report.h"
#include "base/time.h"
#include "imagestore/oci.h"
#include "imagestore/verify.h"
#include "labsdk/client/client.h"

namespace cli {

// "%.1f GiB" of the bytes.
std::string gibString(std::int64_t bytes);

// What one push sends.
struct pushJob {
    std::string org, name, tag;
    std::string layout;                       // the OCI layout directory
    std::string manifest;                     // the manifest's bytes as stored
    std::string mediaType;                    // the manifest's media type
    std::string config;                       // the config's bytes as stored; empty for an index
    std::vector<client::PushBlobDecl> blobs;  // the layers, in manifest order, each once

    // "sha256:" and the hex SHA-256 of the manifest.
    std::string digest() const;
    // The size the job declares for the digest; 0 when it declares none.
    std::int64_t declaredSize(std::string_view digest) const;
};

// The job of the manifest the descriptor names in the layout.
base::Result<pushJob> layoutJob(const std::string& layoutDir, const imagestore::Descriptor& manifest);

// The state file of an unfinished push.
struct pushState {
    std::string push, org, name, tag, manifest_digest;
    base::Time expires_at;
    static constexpr auto fields() {
        using base::field;
        return std::tuple{field("push", &pushState::push),
                          field("org", &pushState::org),
                          field("name", &pushState::name),
                          field("tag", &pushState::tag),
                          field("manifest_digest", &pushState::manifest_digest),
                          field("expires_at", &pushState::expires_at)};
    }
};

// <state home>/ruvi/pushes, made (0700) when missing.
base::Result<std::string> stateDir();

// One line of the step log.
struct logLine {
    base::Time time;
    std::string step, method, url;
    std::int64_t status = 0;
    std::string r2_code;
    std::int64_t bytes = 0, ms = 0;
    std::string msg;
    static constexpr auto fields() {
        using base::field;
        using base::kOmitEmpty;
        return std::tuple{field("time", &logLine::time),
                          field("step", &logLine::step),
                          field("method", &logLine::method, kOmitEmpty),
                          field("url", &logLine::url, kOmitEmpty),
                          field("status", &logLine::status, kOmitEmpty),
                          field("r2_code", &logLine::r2_code, kOmitEmpty),
                          field("bytes", &logLine::bytes, kOmitEmpty),
                          field("ms", &logLine::ms, kOmitEmpty),
                          field("msg", &logLine::msg, kOmitEmpty)};
    }
};

// The step log: JSON lines kept in memory until the file's path is known,
// then appended to it (0600). A log that cannot be written never fails the
// push.
class stepLog {
public:
    explicit stepLog(std::FILE* debug = nullptr) : debug_(debug) {}
    void write(logLine l);
    void setPath(std::string path);
    std::string path() const;
    void close();  // flushes what is buffered

private:
    void flushLocked();
    mutable std::mutex mu_;
    std::string path_;
    std::string buf_;
    std::FILE* debug_;
};

// How a push failed: its message is the sentence, then the push, code and
// step on a second line, then where the step log is.
struct pushError : base::ErrorNode {
    pushError(std::string sentence, std::string push, std::string code, std::string step, std::string log,
              base::Time at);
    std::string sentence, push, code, step, log;
    base::Time at;
};

struct uploaderOptions {
    std::string dir;  // the push state directory
    bool restart = false;
    std::FILE* debug = nullptr;                        // every step-log line too, when set
    base::Duration backoff = std::chrono::seconds(2);  // the first wait before another attempt; doubled next
};

class uploader {
public:
    uploader(client::Client api, uploaderOptions o, base::Report& out);
    // Sends the job; the platform's image is the result.
    base::Result<client::OrgImage> run(const base::Context& ctx, const pushJob& job);

private:
    base::Result<client::Push> open(const base::Context& ctx, const pushJob& job);
    std::optional<std::pair<pushState, std::string>> findState(const pushJob& job);
    base::Status saveState();
    void announce(const client::Push& p, const pushJob& job);
    base::Status blob(const base::Context& ctx, int i, int n, const pushJob& job, const client::PushBlob& b);
    base::Status single(const base::Context& ctx, const std::string& label, const client::PushBlob& b,
                        const std::shared_ptr<base::FileReaderAt>& file, std::int64_t size);
    base::Status multipart(const base::Context& ctx, const std::string& label, const client::PushBlob& b,
                           const std::shared_ptr<base::FileReaderAt>& file, std::int64_t size, std::int64_t parts);
    base::Result<std::string> put(const base::Context& ctx, const client::SignedURL& u,
                                  const std::shared_ptr<const base::ReaderAt>& r, std::int64_t offset,
                                  std::int64_t size);

    std::map<std::int64_t, std::string> doneParts(const std::string& digest, const client::PushBlob& b);
    void recordPart(const std::string& digest, std::int64_t k, std::string etag);
    std::vector<client::PartETag> partList(const std::string& digest);

    void step(std::string name);
    std::string currentStep();
    base::Error fail(const base::Error& e);
    std::string statePath() const;

    client::Client api_;
    uploaderOptions opt_;
    base::Report& out_;
    bool resumed_ = false;
    stepLog log_;
    std::mutex mu_;  // parts_ and stepName_
    pushState state_;
    std::map<std::string, std::map<std::int64_t, std::string>> parts_;
    std::string stepName_;

    // Progress on a terminal: bytes sent of the bytes announced.
    class progress;
    std::shared_ptr<progress> progress_;
};

// 64 MiB: the single-PUT threshold and the default part size.
inline constexpr std::int64_t kPartSize = 67108864;

}  // namespace cli
