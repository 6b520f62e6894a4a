// Read-only bytes that are cheap to copy: text the program owns, or a
// large file mapped into memory rather than copied (on some machines copying
// a file costs many times more than mapping it). In JSON they travel as
// standard Base64 with padding.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace base {

class Bytes {
public:
    Bytes() = default;
    Bytes(std::string s);
    // A view of memory that `owner` keeps alive.
    Bytes(std::shared_ptr<const void> owner, std::string_view data) : owner_(std::move(owner)), view_(data) {}

    const char* data() const { return view_.data(); }
    std::size_t size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    std::string_view view() const { return view_; }
    operator std::string_view() const { return view_; }
    std::string str() const { return std::string(view_); }
    friend bool operator==(const Bytes& a, const Bytes& b) { return a.view_ == b.view_; }

    // The record conventions of base/record.h.
    Json toJSON() const;
    Status fromJSON(const Json& j);
    static Json jsonSchema() { return Json{{"type", "string"}, {"contentEncoding", "base64"}}; }

private:
    std::shared_ptr<const void> owner_;
    std::string_view view_;
};

}  // namespace base
