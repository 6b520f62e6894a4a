// An in-memory pipe between two threads: a write waits until the reader has
// taken its bytes (nothing is buffered beyond the one piece in hand), and
// either side can close it with an error that the other side then sees.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace base {

class Pipe {
public:
    // Hands data to the reader and waits until it is taken. Fails with the
    // reader's error once the reader closed its end.
    Status write(std::span<const char> data);
    // No more data: the reader sees the end, or err when one is given.
    void closeWrite(std::optional<Error> err = std::nullopt);
    // The next piece; empty at the end; the writer's error when it closed
    // with one.
    Result<std::string> read();
    // The reader stops: pending and later writes fail with err.
    void closeRead(Error err);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string slot_;
    bool full_ = false, writeClosed_ = false;
    std::optional<Error> writeErr_, readErr_;
};

// The writing end as a Writer.
class PipeWriter : public Writer {
public:
    explicit PipeWriter(Pipe& p) : p_(p) {}
    Status write(std::span<const char> data) override { return p_.write(data); }

private:
    Pipe& p_;
};

}  // namespace base
