// Helpers shared by the endpoint files (not part of the library's interface).
#pragma once

#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/url.h"
#include "labsdk/client/client.h"

namespace client::detail {

// One escaped path segment.
inline std::string seg(std::string_view s) { return base::pathEscape(s); }

// A call whose answer is read into a fresh T.
template <class T>
Result<T> call(const Client& c, const Context& ctx, std::string_view method, const std::string& path,
               const base::Json* in = nullptr, const std::vector<Tweak>& tweaks = {}) {
    T out{};
    if (auto st = c.do_(ctx, method, path, in, into(out), tweaks); !st) return base::fail(st.error());
    return out;
}

// A call whose answer is an object of which one key is read into a T.
template <class T>
Result<T> callKey(const Client& c, const Context& ctx, std::string_view method, const std::string& path,
                  const char* key, const base::Json* in = nullptr) {
    T out{};
    auto read = [&](const base::Json& j) -> Status {
        if (j.is_null()) return {};
        if (!j.is_object()) return base::fail(base::rec::typeError(j, "", "object"));
        auto it = j.find(key);
        if (it == j.end()) return {};
        return base::rec::fromJSONValue(*it, out, key);
    };
    if (auto st = c.do_(ctx, method, path, in, read); !st) return base::fail(st.error());
    return out;
}

template <class T>
Result<List<T>> callList(const Client& c, const Context& ctx, std::string_view method, const std::string& path,
                         const char* key, const base::Json* in = nullptr) {
    return callKey<List<T>>(c, ctx, method, path, key, in);
}

// A call whose answer is not read.
inline Status send(const Client& c, const Context& ctx, std::string_view method, const std::string& path,
                   const base::Json* in = nullptr) {
    return c.do_(ctx, method, path, in, nullptr);
}

std::string base64(std::string_view bytes);

// A URL parser's refusal, which quotes the URL whole, with the URL shown as
// `shown` instead (a signed URL's query must not reach a message).
inline base::Error withURLShown(const base::Error& e, std::string_view url, std::string_view shown) {
    std::string why = e.message();
    std::string q = base::quote(url);
    if (auto p = why.find(q); p != std::string::npos) why.replace(p, q.size(), base::quote(shown));
    return base::Error(why);
}

}  // namespace client::detail

namespace client {
using detail::call;
using detail::callKey;
using detail::callList;
using detail::seg;
using detail::send;
}  // namespace client
