// Environment variables set (or unset) for one test and put back as they
// were when it ends, passed or failed.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace testsupport {

class ScopedEnv {
public:
    ScopedEnv() = default;
    // nullopt unsets the variable.
    explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
        for (const auto& [k, v] : vars) set(k, v);
    }
    ~ScopedEnv() {
        for (const auto& [k, v] : saved_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    void unset(const std::string& name) { set(name, std::nullopt); }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testsupport
