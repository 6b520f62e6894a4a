// A real image registry for the tests: Debian's docker-registry, started on
// a free loopback port with htpasswd basic authentication (user "ruvi"),
// storing into a directory of its own or a shared one. Images are put into
// it with skopeo from OCI layouts.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace testsupport {

struct RegistryOptions {
    std::string storage;     // storage root; empty: a directory of its own
    std::string redirectTo;  // blob downloads are redirected to this base URL
};

class LocalRegistry {
public:
    static constexpr const char* kUser = "ruvi";

    // Starts the registry; check ok() (and error()) before use.
    explicit LocalRegistry(std::string password, RegistryOptions o = {});
    ~LocalRegistry();
    LocalRegistry(const LocalRegistry&) = delete;
    LocalRegistry& operator=(const LocalRegistry&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // "127.0.0.1:PORT", the registry part of references to it.
    const std::string& host() const { return host_; }
    const std::string& storage() const { return storage_; }
    // The file that holds a blob ("sha256:hex") in the storage.
    std::string blobFile(const std::string& digest) const;
    // What the registry printed so far.
    std::string log() const;

    // skopeo copy of source (e.g. "oci:DIR:NAME") to repository:tag here;
    // extra flags such as "--all" or "--format v2s2" go before the images.
    // Returns skopeo's complaint, empty on success.
    std::string push(const std::string& source, const std::string& target, const std::vector<std::string>& extra = {});

private:
    void drain(int fd);

    std::string dir_, storage_, host_, password_, error_;
    base::Process proc_;
    std::thread drainer_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string log_;
    bool closed_ = false;
};

}  // namespace testsupport
