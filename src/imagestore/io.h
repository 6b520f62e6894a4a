// Byte streams: the readers and writers the image code is built on.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.h"

namespace imagestore {

class Reader {
public:
    virtual ~Reader() = default;
    // Reads up to buf.size() bytes; returns 0 only at the end of the data.
    virtual base::Result<std::size_t> read(std::span<char> buf) = 0;
};

class Writer {
public:
    virtual ~Writer() = default;
    // Writes all of data or fails.
    virtual base::Status write(std::span<const char> data) = 0;
};

// A file opened for reading; refuses anything but a regular file.
class FileReader : public Reader {
public:
    static base::Result<std::unique_ptr<FileReader>> open(const std::string& path);
    ~FileReader() override;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    base::Result<std::size_t> read(std::span<char> buf) override;

private:
    explicit FileReader(int fd) : fd_(fd) {}
    int fd_;
};

// Writes to a file descriptor it does not own.
class FdWriter : public Writer {
public:
    explicit FdWriter(int fd) : fd_(fd) {}
    base::Status write(std::span<const char> data) override;

private:
    int fd_;
};

// Reads a whole file of at most max bytes.
base::Result<std::string> readFileCapped(const std::string& path, std::size_t max);

}  // namespace imagestore
