// A lab directory on disk for one test, removed afterwards.
#pragma once

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace testtasks {

namespace fs = std::filesystem;

// The signature of a PNG file, padded to `size` bytes.
inline std::string png(std::size_t size = 64) {
    std::string s("\x89PNG\r\n\x1A\n", 8);
    s.resize(size, '\0');
    return s;
}

// The front matter keys of a lab with machines box and vault (hidden), with
// the given keys added, as a lab.md with the given body.
inline std::string labMD(const std::string& extra, const std::string& body) {
    return "---\nkind: Lab\nslug: demo\nmachines:\n"
           "  - {name: box, image: \"img:1\", resources: {cpus: 1, mem: 512MiB}}\n"
           "  - {name: vault, image: \"img:1\", resources: {cpus: 1, mem: 512MiB}, hidden: true}\n" +
           extra + "---\n" + body;
}

class LabDir : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("ruvictl-labdir-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "demo");
        dir = (root / "demo").string();
    }
    void TearDown() override { fs::remove_all(root); }

    // Writes `content` to `rel` under the lab directory, creating folders.
    void write(const std::string& rel, std::string_view content) {
        fs::path p = root / "demo" / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    void link(const fs::path& target, const std::string& rel) {
        fs::path p = root / "demo" / rel;
        fs::create_directories(p.parent_path());
        fs::create_symlink(target, p);
    }
    void mkdir(const std::string& rel) { fs::create_directories(root / "demo" / rel); }

    fs::path root;
    std::string dir;
};

}  // namespace testtasks
