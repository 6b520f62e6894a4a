/*
 * Serves files under a root directory over HTTP on a background thread and records each request's
 * method, path and whether it carried Authorization. A shared mutex and condition variable let
 * holdUntil hold every request until that many are in flight, so a test can require concurrent
 * fetches; maxInFlight reports the peak. The destructor releases held requests before stopping the
 * server.
 */
#include "support/file_host.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>

namespace testsupport {

struct FileHost::Impl {
    std::string root, address;
    httplib::Server server;
    std::thread thread;
    int port = -1;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<Seen> seen;
    // mu guards seen and the three counters; hold is 0 until holdUntil is called, and 0 holds
    // nothing back.
    int inFlight = 0, maxInFlight = 0, hold = 0;
};

FileHost::FileHost(std::string root, std::string address) : impl_(std::make_unique<Impl>()) {
    impl_->root = std::move(root);
    impl_->address = std::move(address);
    Impl* im = impl_.get();
    auto serve = [im](const httplib::Request& req, httplib::Response& res) {
        {
            std::unique_lock lk(im->mu);
            im->seen.push_back({req.method, req.path, req.has_header("Authorization")});
            im->inFlight++;
            im->maxInFlight = std::max(im->maxInFlight, im->inFlight);
            im->cv.notify_all();
            // Waits until hold requests are in flight, but at most 5 s, so fewer requests than
            // hold are delayed and not stuck.
            im->cv.wait_for(lk, std::chrono::seconds(5), [im] { return im->inFlight >= im->hold; });
        }
        std::string body;
        bool found = false;
        // Any path containing ".." gets 404, keeping reads under root.
        if (req.path.find("..") == std::string::npos) {
            std::ifstream f(im->root + req.path, std::ios::binary);
            if (f) {
                std::ostringstream ss;
                ss << f.rdbuf();
                body = ss.str();
                found = true;
            }
        }
        {
            std::lock_guard lk(im->mu);
            // inFlight drops once the file is read, before the response is sent.
            im->inFlight--;
        }
        if (!found) {
            res.status = 404;
            return;
        }
        res.set_content(body, "application/octet-stream");
    };
    impl_->server.Get(R"(/.*)", serve);
    // bind_to_any_port picks a free port on address, which url() reports.
    impl_->port = impl_->server.bind_to_any_port(impl_->address);
    // The constructor returns only once the server is running, so url() can be used straight away.
    impl_->thread = std::thread([im] { im->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FileHost::~FileHost() {
    {
        std::lock_guard lk(impl_->mu);
        // Setting hold to 0 lets any waiting request go on before the server stops and the thread
        // is joined.
        impl_->hold = 0;
    }
    impl_->cv.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FileHost::url() const { return "http://" + impl_->address + ":" + std::to_string(impl_->port); }

std::vector<FileHost::Seen> FileHost::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->seen;
}

int FileHost::maxInFlight() const {
    std::lock_guard lk(impl_->mu);
    return impl_->maxInFlight;
}

// Affects only requests that arrive afterwards, and ones still waiting; it should be called before
// the first fetch.
void FileHost::holdUntil(int n) {
    std::lock_guard lk(impl_->mu);
    impl_->hold = n;
}

}  // namespace testsupport
