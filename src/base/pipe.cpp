/*
 * A one-slot handoff between a writer and a reader under one mutex and condition variable: write
 * fills slot_ and waits until read empties it, and either close wakes both sides.
 */
#include "base/pipe.h"

namespace base {

Status Pipe::write(std::span<const char> data) {
    // Empty data is never placed in the slot, because read reserves the empty string for the end
    // of the stream.
    if (data.empty()) return {};
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !full_ || readErr_; });
    if (readErr_) return fail(*readErr_);
    slot_.assign(data.data(), data.size());
    full_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !full_ || readErr_; });
    // A reader that took the bytes before closing leaves this write successful; it fails only if
    // the bytes are still waiting in the slot.
    if (readErr_ && full_) return fail(*readErr_);
    return {};
}

void Pipe::closeWrite(std::optional<Error> err) {
    std::lock_guard lk(mu_);
    writeClosed_ = true;
    writeErr_ = std::move(err);
    cv_.notify_all();
}

Result<std::string> Pipe::read() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return full_ || writeClosed_; });
    if (full_) {
        std::string out;
        out.swap(slot_);
        full_ = false;
        cv_.notify_all();
        return out;
    }
    if (writeErr_) return fail(*writeErr_);
    return std::string();
}

void Pipe::closeRead(Error err) {
    std::lock_guard lk(mu_);
    readErr_ = std::move(err);
    cv_.notify_all();
}

}  // namespace base
