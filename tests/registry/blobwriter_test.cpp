/*
 * Checks two registry writers against an in-memory or on-disk sink. DigestWriter is fed a blob in
 * one or more pieces and then finished. Each case says whether the pieces must come through
 * unchanged or fail with a BlobMismatch whose message names the expected digest. FileWriter must
 * write several megabytes into a new file, and it must refuse a path that already exists.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "registry/blobwriter.h"
#include "support/tempdir.h"

namespace registry {
namespace {

// Collects every byte written to it, so a case can compare what DigestWriter passed on with the
// whole blob.
class StringWriter : public imagestore::Writer {
public:
    std::string got;
    base::Status write(std::span<const char> d) override {
        got.append(d.data(), d.size());
        return {};
    }
};

TEST(DigestWriter, PassesExactlyTheNamedBytes) {
    const std::string blob = "the layer's bytes";
    const imagestore::Hash want{"sha256", imagestore::sha256Hex(blob)};
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        // The byte count the descriptor names, 17 in every case, the length of blob. "short" gives
        // 11 bytes and "long" gives 18. "other bytes" gives 17 bytes of different content, so only
        // the digest check can refuse it.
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
        StringWriter dest;
        DigestWriter w(dest, want, c.size);
        base::Status st;
        // Writing stops at the first failing piece, and finish runs only if every write succeeded.
        // An error may therefore come from either step, and the case checks only the message.
        for (const auto& p : c.pieces)
            if (st = w.write(p); !st) break;
        if (st) st = w.finish();
        if (c.error.empty()) {
            EXPECT_TRUE(st) << st.error().message();
            EXPECT_EQ(dest.got, blob);
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.error);
            EXPECT_TRUE(st.error().is<BlobMismatch>());
        }
    }
}

// create makes the file and write appends in order; close must succeed before the contents are
// read back.
TEST(FileWriter, WritesANewFileOnly) {
    testsupport::TempDir tmp;
    std::string path = tmp.join("blob");
    auto w = FileWriter::create(path);
    ASSERT_TRUE(w) << w.error().message();
    std::string big(3 << 20, 'a');  // more than one buffer
    ASSERT_TRUE((*w)->write(big));
    ASSERT_TRUE((*w)->write(std::string("end")));
    ASSERT_TRUE((*w)->close());
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), big + "end");

    // A second create on the same path fails, with the system's "file exists" text in its message.
    auto again = FileWriter::create(path);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("file exists"), std::string::npos) << again.error().message();
}

}  // namespace
}  // namespace registry
