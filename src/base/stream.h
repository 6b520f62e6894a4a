// Two-way byte streams: a TCP connection, a WebSocket tunnel, a pair of
// file descriptors. One thread may read while another writes; close() may
// come from any thread and makes a blocked read or write return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/io.h"

namespace base {

// Reading waits for at least one byte; 0 is the end of the stream.
class Stream : public Reader, public Writer {
public:
    // Ends the stream in both directions. Idempotent.
    virtual void close() = 0;
};

// How a copy ended: src's end (no errors), or the first failure on either side.
struct CopyEnd {
    std::int64_t bytes = 0;
    std::optional<Error> readErr, writeErr;
};

// Copies src into dst until src ends or a read or write fails.
CopyEnd copyStream(Writer& dst, Reader& src);

// Reads from one descriptor and writes to another (standard input and
// output); neither is closed.
class FdStream : public Stream {
public:
    FdStream(int in, int out) : in_(in), out_(out) {}
    Result<std::size_t> read(std::span<char> buf) override;
    Status write(std::span<const char> data) override;
    void close() override {}

private:
    int in_, out_;
};

}  // namespace base
