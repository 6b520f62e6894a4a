// A stand-in for the release site on loopback, and Ed25519 release keys
// made with the openssl command:
//
//   testsupport::ReleaseKey key = testsupport::ReleaseKey::generate(dir.join("k.pem"));
//   testsupport::ReleaseSiteStandIn site;
//   site.publish("v1.4.0", {{"ruvictl_v1.4.0_linux_amd64", bytes}}, key);  // latest.txt says v1.4.0
//   ... ruvictl update ...
//   EXPECT_EQ(site.hits("/releases/v1.4.0/SHA256SUMS.sig"), 1);
//
// Every path answers what was last set for it (file, answer or stream);
// others are 404. Requests are recorded by path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/platform_standin.h"

namespace testsupport {

class ReleaseKey {
public:
    // A new key pair written to pemPath (PKCS#8 PEM).
    static ReleaseKey generate(const std::string& pemPath);
    // The key pair at pemPath.
    static ReleaseKey load(const std::string& pemPath);

    // The public key: standard Base64 of its 32 bytes.
    const std::string& publicKey() const { return public_; }
    // The standard Base64 of the 64-byte signature of data.
    std::string sign(std::string_view data) const;

private:
    std::string pem_, public_;
};

std::string sha256Hex(std::string_view data);

class ReleaseSiteStandIn {
public:
    // Listens on 127.0.0.1 at port, any free one when 0.
    explicit ReleaseSiteStandIn(int port = 0);
    ~ReleaseSiteStandIn();
    ReleaseSiteStandIn(const ReleaseSiteStandIn&) = delete;
    ReleaseSiteStandIn& operator=(const ReleaseSiteStandIn&) = delete;

    bool listening() const;
    std::string url() const;  // http://127.0.0.1:PORT

    void serve(std::string path, Answer a);
    void serveFile(std::string path, std::string bytes) { serve(std::move(path), Answer{200, std::move(bytes)}); }
    // size bytes in chunked encoding, produced while sending.
    void serveStream(std::string path, std::int64_t size);
    // Declares length bytes, sends only the first half of them and hangs up.
    void serveCutShort(std::string path, std::int64_t length);
    void redirect(std::string path, std::string location, int status = 302);
    void remove(const std::string& path);

    // latest.txt, SHA256SUMS of the files, its signature by key and the
    // files themselves, in the version's directory.
    void publish(const std::string& version, const std::map<std::string, std::string>& files, const ReleaseKey& key);
    static std::string dir(std::string_view version) { return "/releases/" + std::string(version) + "/"; }
    static std::string sums(const std::map<std::string, std::string>& files);

    std::vector<std::string> requests() const;  // the paths, in order
    int hits(std::string_view path) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
