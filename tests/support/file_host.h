// A stand-in for the storage service a registry redirects blob downloads
// to: serves the files below a directory over HTTP on another loopback
// address than the registry's, and notes what each request carried.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class FileHost {
public:
    explicit FileHost(std::string root, std::string address = "127.0.0.2");
    ~FileHost();
    FileHost(const FileHost&) = delete;
    FileHost& operator=(const FileHost&) = delete;

    // "http://ADDRESS:PORT"
    std::string url() const;

    struct Seen {
        std::string method, path;
        bool authorization = false;  // an Authorization header came along
    };
    std::vector<Seen> requests() const;
    // The most requests that were being answered at one time.
    int maxInFlight() const;
    // Holds every request until n are in flight at once (or 5 s pass), so
    // that a client that downloads one at a time shows as such.
    void holdUntil(int n);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
