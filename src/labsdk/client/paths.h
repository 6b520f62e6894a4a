// Helpers shared by the endpoint files (not part of the library's interface).
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <string_view>

#include "base/quote.h"
#include "base/url.h"
#include "labsdk/client/client.h"
#include "labsdk/client/requests.h"

namespace client::detail {

// One escaped path segment.
inline std::string seg(std::string_view s) { return base::pathEscape(s); }

// The body of a call without one.
struct NoBody {};

// The request body as JSON; nothing for NoBody.
template <class B>
std::optional<base::Json> bodyJSON(const B& b) {
    if constexpr (std::is_same_v<B, NoBody>)
        return std::nullopt;
    else
        return base::toJSON(b);
}

// A call whose answer is read into a fresh T; body is a record (or NoBody).
template <class T, class B = NoBody>
Result<T> call(const Client& c, const Context& ctx, std::string_view method, const std::string& path,
               const B& body = {}, const std::vector<Tweak>& tweaks = {}) {
    T out{};
    auto in = bodyJSON(body);
    if (auto st = c.do_(ctx, method, path, in ? &*in : nullptr, into(out), tweaks); !st) return base::fail(st.error());
    return out;
}

// A call whose answer is an object of which one key is read into a T.
template <class T, class B = NoBody>
Result<T> callKey(const Client& c, const Context& ctx, std::string_view method, const std::string& path,
                  const char* key, const B& body = {}) {
    T out{};
    auto read = [&](const base::Json& j) -> Status {
        if (j.is_null()) return {};
        if (!j.is_object()) return base::fail(base::rec::typeError(j, "", "object"));
        auto it = j.find(key);
        if (it == j.end()) return {};
        return base::rec::fromJSONValue(*it, out, key);
    };
    auto in = bodyJSON(body);
    if (auto st = c.do_(ctx, method, path, in ? &*in : nullptr, read); !st) return base::fail(st.error());
    return out;
}

template <class T, class B = NoBody>
Result<List<T>> callList(const Client& c, const Context& ctx, std::string_view method, const std::string& path,
                         const char* key, const B& body = {}) {
    return callKey<List<T>>(c, ctx, method, path, key, body);
}

// A call whose answer is not read.
template <class B = NoBody>
Status send(const Client& c, const Context& ctx, std::string_view method, const std::string& path,
            const B& body = {}) {
    auto in = bodyJSON(body);
    return c.do_(ctx, method, path, in ? &*in : nullptr, nullptr);
}

}  // namespace client::detail

namespace client {
using detail::call;
using detail::callKey;
using detail::callList;
using detail::seg;
using detail::send;
}  // namespace client
