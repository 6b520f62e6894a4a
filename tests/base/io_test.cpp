/*
 * Tests FileWriter, which creates a new file and writes through a buffer, and removeAll. The
 * writer gives the file mode 0600 and refuses an existing name or a symlink, even a dangling one;
 * removeAll deletes a whole tree and succeeds again once it is gone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/files.h"
#include "base/io.h"
#include "support/tempdir.h"

namespace base {
namespace {

TEST(FileWriter, WritesANewFileThroughItsBuffer) {
    testsupport::TempDir tmp;
    std::string path = tmp.join("blob");
    auto w = FileWriter::create(path);
    ASSERT_TRUE(w) << w.error().message();
    // Three MiB spans more than one buffer; the 'b' at 2 MiB plus 7 catches data placed wrongly
    // across a flush.
    std::string big(3 << 20, 'a');  // more than one buffer
    big[(2 << 20) + 7] = 'b';
    ASSERT_TRUE((*w)->write(big));
    ASSERT_TRUE((*w)->write(std::string_view("end")));
    ASSERT_TRUE((*w)->close());
    EXPECT_EQ(readFile(path).value(), big + "end");
    EXPECT_EQ(fileMode(path).value(), 0600u);

    auto again = FileWriter::create(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "open " + path + ": file exists");
    ASSERT_EQ(::symlink("nowhere", tmp.join("link").c_str()), 0);
    EXPECT_FALSE(FileWriter::create(tmp.join("link")));
}

TEST(RemoveAll, RemovesATreeAndToleratesNothing) {
    testsupport::TempDir tmp;
    ASSERT_TRUE(mkdirAll(tmp.join("a/b/c"), 0700));
    ASSERT_TRUE(writeFile(tmp.join("a/b/c/f"), "x", 0600));
    ASSERT_TRUE(removeAll(tmp.join("a")));
    EXPECT_FALSE(nameExists(tmp.join("a")));
    EXPECT_TRUE(removeAll(tmp.join("a")));
}

}  // namespace
}  // namespace base
