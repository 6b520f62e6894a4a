// Offline commands must not pay for the network and archive libraries: the
// binary may load them on first use only, never link them.
#include <gtest/gtest.h>

#include "base/process.h"

TEST(Linkage, NetworkAndArchiveLibrariesAreNotLinked) {
    base::ProcessRequest req{{"readelf", "-d", RUVICTL_BINARY}};
    req.out = base::Stdio::Pipe;
    auto r = base::runProcess(base::Context::background(), req);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status.code, 0);
    ASSERT_NE(r->out.find("(NEEDED)"), std::string::npos);
    for (const char* lib : {"libcurl", "libarchive", "libisal", "libssl", "libcrypto", "libyaml", "libre2", "libzstd",
                            "libz.so", "libfmt"})
        EXPECT_EQ(r->out.find(lib), std::string::npos) << lib << " is linked dynamically:\n" << r->out;
}
