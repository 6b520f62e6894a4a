/*
 * Feeds DigestWriter a 17-byte blob into a base::StringWriter: whole, in pieces that include an
 * empty one, too short, too long, and at the right length with other content. Accepted cases must
 * pass on exactly the blob's bytes. Refused ones must fail with a BlobMismatch whose message names
 * the expected digest and, for a digest failure, the digest of the bytes actually seen.
 */
#include <gtest/gtest.h>

#include "registry/digestwriter.h"

namespace registry {
namespace {

TEST(DigestWriter, PassesExactlyTheNamedBytes) {
    const std::string blob = "the layer's bytes";
    const imagestore::Hash want{"sha256", imagestore::sha256Hex(blob)};
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::int64_t size;
        std::string error;  // empty: accepted
    } cases[] = {
        {"whole", {blob}, 17, ""},
        {"in pieces", {"the ", "layer's", "", " bytes"}, 17, ""},
        {"short", {"the layer's"}, 17, "blob " + want.str() + ": 11 bytes, its descriptor names 17"},
        {"long", {blob, "!"}, 17, "blob " + want.str() + ": more bytes than the 17 its descriptor names"},
        {"other bytes",
         {"the layer's BYTES"},
         17,
         "blob " + want.str() +
             ": digest mismatch, the bytes are sha256:" + imagestore::sha256Hex("the layer's BYTES")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::StringWriter dest;
        DigestWriter w(dest, want, c.size);
        base::Status st;
        for (const auto& p : c.pieces)
            if (st = w.write(p); !st) break;
        // finish runs only when every write succeeded; a short blob or a wrong digest can only be
        // known once no more bytes come.
        if (st) st = w.finish();
        if (c.error.empty()) {
            EXPECT_TRUE(st) << st.error().message();
            EXPECT_EQ(dest.text, blob);
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.error);
            EXPECT_TRUE(st.error().is<BlobMismatch>());
        }
    }
}

}  // namespace
}  // namespace registry
