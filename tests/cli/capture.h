// A FILE* a command prints to, read back as text.
#pragma once

#include <cstdio>
#include <string>

namespace testcli {

class Captured {
public:
    Captured() : f_(std::tmpfile()) {}
    ~Captured() { std::fclose(f_); }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

    std::FILE* file() const { return f_; }
    std::string text() const {
        std::fflush(f_);
        std::rewind(f_);
        std::string out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) out.append(buf, n);
        return out;
    }

private:
    std::FILE* f_;
};

}  // namespace testcli
