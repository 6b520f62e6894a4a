/*
 * Gives Bytes its owned storage and its JSON form. A string is moved into a shared, immutable copy
 * that the view points into, so every copy of the Bytes shares one buffer. In JSON the bytes are
 * Base64 text, and null reads back as empty Bytes.
 */
#include "base/bytes.h"

#include "base/base64.h"

namespace base {

// The view is taken from the string at its final place; moving the shared_ptr into owner_
// afterwards leaves the string where it is.
Bytes::Bytes(std::string s) {
    auto owned = std::make_shared<const std::string>(std::move(s));
    view_ = *owned;
    owner_ = std::move(owned);
}

Json Bytes::toJSON() const { return base64Encode(view_); }

// A non-string or bad Base64 fails and leaves this object as it was.
Status Bytes::fromJSON(const Json& j) {
    if (j.is_null()) {
        *this = Bytes();
        return {};
    }
    if (!j.is_string()) return fail("bytes must be a Base64 string");
    auto b = base64Decode(j.get_ref<const std::string&>());
    if (!b) return fail(b.error());
    *this = Bytes(std::move(*b));
    return {};
}

}  // namespace base
