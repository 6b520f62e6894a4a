/*
 * Starts a docker-registry process for tests and puts images into it with skopeo. The constructor
 * makes a temporary directory, writes an htpasswd file produced by the htpasswd command and a YAML
 * config, and starts the registry with its standard error on a pipe. A thread drains that pipe
 * into log_, and the constructor waits on cv_ for the line that reports the listening address,
 * then parses host_ from it. Any failed step leaves a message in error_ and returns early. The
 * destructor terminates the process, joins the drainer and deletes the directory.
 */
#include "support/registry.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/context.h"

namespace testsupport {

namespace {

std::string makeTempDir() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X in place, which is
    // why the string's own buffer is passed.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ruvictl-registry-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return "";
    return tmpl;
}

}  // namespace

LocalRegistry::LocalRegistry(std::string password, RegistryOptions o) : password_(std::move(password)) {
    dir_ = makeTempDir();
    if (dir_.empty()) {
        error_ = "mkdtemp failed";
        return;
    }
    // A storage root from the options replaces the one under dir_; only dir_ is removed by the
    // destructor.
    storage_ = o.storage.empty() ? dir_ + "/storage" : o.storage;

    // -B asks for a bcrypt hash, -b takes the password from the command line, and -n prints the
    // entry to standard output instead of writing a file.
    auto hash = base::runProcess(
        base::Context::background(),
        {.argv = {"htpasswd", "-Bbn", kUser, password_}, .out = base::Stdio::Pipe, .err = base::Stdio::Pipe});
    if (!hash || !hash->status.success()) {
        error_ = "htpasswd failed: " + (hash ? hash->err : hash.error().message());
        return;
    }
    std::ofstream(dir_ + "/htpasswd") << hash->out;

    // Port 0 in http.addr lets the registry pick a free port, which is learned from its log below.
    std::string config =
        "version: 0.1\n"
        "log:\n  level: info\n  accesslog:\n    disabled: true\n"
        "storage:\n  filesystem:\n    rootdirectory: " +
        storage_ +
        "\n"
        "  delete:\n    enabled: true\n"
        "http:\n  addr: 127.0.0.1:0\n  secret: ruvictl-tests\n"
        "auth:\n  htpasswd:\n    realm: ruvictl-tests\n    path: " +
        dir_ + "/htpasswd\n";
    // With redirectTo set, the redirect storage middleware answers blob downloads with a redirect
    // to that base URL.
    if (!o.redirectTo.empty())
        config +=
            "middleware:\n  storage:\n    - name: redirect\n      options:\n        baseurl: " + o.redirectTo + "\n";
    std::ofstream(dir_ + "/config.yml") << config;

    auto p = base::startProcess({.argv = {"docker-registry", "serve", dir_ + "/config.yml"},
                                 .in = base::Stdio::Null,
                                 .out = base::Stdio::Null,
                                 .err = base::Stdio::Pipe});
    if (!p) {
        error_ = "starting docker-registry: " + p.error().message();
        return;
    }
    proc_ = std::move(*p);
    // The drainer reads standard error for the registry's whole life, so the pipe does not fill up
    // and stall it, and log() shows everything it printed.
    drainer_ = std::thread([this, fd = proc_.stderrFd()] { drain(fd); });

    // It prints its address once it listens.
    const std::string mark = "listening on ";
    std::unique_lock lk(mu_);
    // Waits up to 20 seconds, waking on each drained chunk, until the address line appears or the
    // pipe closes because the registry ended.
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return closed_ || log_.find(mark) != std::string::npos; });
    auto at = log_.find(mark);
    if (at == std::string::npos) {
        error_ = "docker-registry did not start:\n" + log_;
        return;
    }
    auto start = at + mark.size();
    auto end = log_.find_first_not_of("0123456789.:", start);
    host_ = log_.substr(start, end - start);
}

LocalRegistry::~LocalRegistry() {
    // pid() is positive only once the process was started; terminating it ends its end of the
    // pipe, so the drainer reaches end of file and the join below can finish.
    if (proc_.pid() > 0) {
        proc_.kill(SIGTERM);
        (void)proc_.wait();
    }
    if (drainer_.joinable()) drainer_.join();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void LocalRegistry::drain(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // EINTR is retried; any other error, or end of file, sets closed_ so that a waiting
        // constructor stops waiting.
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lk(mu_);
        if (n <= 0) {
            closed_ = true;
            cv_.notify_all();
            return;
        }
        log_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
    }
}

std::string LocalRegistry::log() const {
    std::lock_guard lk(mu_);
    return log_;
}

std::string LocalRegistry::blobFile(const std::string& digest) const {
    // Drops the algorithm prefix: "sha256:ab12…" gives "ab12…". With no colon, npos + 1 wraps to 0
    // and the whole string is used. Blobs sit under a directory named by the first two hex digits.
    std::string hex = digest.substr(digest.find(':') + 1);
    return storage_ + "/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
}

std::string LocalRegistry::push(const std::string& source, const std::string& target,
                                const std::vector<std::string>& extra) {
    // --retry-times 0 makes a failed copy fail at once; the registry speaks plain HTTP, hence
    // --dest-tls-verify=false, and the credentials are the htpasswd user and password.
    std::vector<std::string> argv = {
        "skopeo", "--insecure-policy",       "copy",         "--retry-times",
        "0",      "--dest-tls-verify=false", "--dest-creds", std::string(kUser) + ":" + password_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(source);
    argv.push_back("docker://" + host_ + "/" + target);
    // The 60-second limit bounds a hanging push. A run that could not start yields its error
    // message, and a failed exit yields skopeo's standard error.
    auto r = base::runProcess(base::Context::background().withTimeout(std::chrono::seconds(60)),
                              {.argv = argv, .out = base::Stdio::Pipe, .err = base::Stdio::Pipe});
    if (!r) return r.error().message();
    if (!r->status.success()) return "skopeo copy failed: " + r->err;
    return "";
}

}  // namespace testsupport
