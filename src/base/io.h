// Byte streams: readers and writers, in sequence and at positions. Files,
// memory, HTTP answers, uploads and tar archives are all read and written
// through these few interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Reader {
public:
    virtual ~Reader() = default;
    // Reads up to buf.size() bytes; returns 0 only at the end of the data.
    virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

class Writer {
public:
    virtual ~Writer() = default;
    // Writes all of data or fails.
    virtual Status write(std::span<const char> data) = 0;
};

// Random access to bytes: a file read at positions, or memory.
class ReaderAt {
public:
    virtual ~ReaderAt() = default;
    // Reads up to n bytes at off; fewer only at the end of the data, 0 there.
    virtual Result<std::size_t> readAt(char* buf, std::size_t n, std::int64_t off) const = 0;
};

// A file opened for reading in sequence; refuses anything but a regular file.
class FileReader : public Reader {
public:
    static Result<std::unique_ptr<FileReader>> open(const std::string& path);
    ~FileReader() override;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    Result<std::size_t> read(std::span<char> buf) override;

private:
    explicit FileReader(int fd) : fd_(fd) {}
    int fd_;
};

// A file opened for reading at positions; safe to share between threads.
class FileReaderAt : public ReaderAt {
public:
    static Result<std::shared_ptr<FileReaderAt>> open(const std::string& path);
    explicit FileReaderAt(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}  // takes fd
    ~FileReaderAt() override;
    FileReaderAt(const FileReaderAt&) = delete;
    FileReaderAt& operator=(const FileReaderAt&) = delete;

    Result<std::size_t> readAt(char* buf, std::size_t n, std::int64_t off) const override;
    Result<std::int64_t> size() const;

private:
    int fd_;
    std::string name_;
};

// Bytes in memory, read at positions.
class StringReaderAt : public ReaderAt {
public:
    explicit StringReaderAt(std::string s) : s_(std::move(s)) {}
    Result<std::size_t> readAt(char* buf, std::size_t n, std::int64_t off) const override;

private:
    std::string s_;
};

// Writes to a file descriptor it does not own.
class FdWriter : public Writer {
public:
    explicit FdWriter(int fd) : fd_(fd) {}
    Status write(std::span<const char> data) override;

private:
    int fd_;
};

// A new file (mode 0600; a name that exists, even as a link, fails), written
// through a buffer of 1 MiB so that a long stream of small pieces costs few
// system calls. close() writes the rest and reports the first failure.
class FileWriter : public Writer {
public:
    static Result<std::unique_ptr<FileWriter>> create(const std::string& path);
    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    Status write(std::span<const char> data) override;
    Status close();

private:
    FileWriter(int fd, std::string path);
    Status flush();
    int fd_;
    std::string path_;
    std::string buf_;
    std::size_t used_ = 0;
};

// Collects what is written.
class StringWriter : public Writer {
public:
    Status write(std::span<const char> data) override {
        text.append(data.data(), data.size());
        return {};
    }
    std::string text;
};

// Reads a whole regular file of at most max bytes.
Result<std::string> readFileCapped(const std::string& path, std::size_t max);

}  // namespace base
