// A real OpenSSH server for one test, run as a process on 127.0.0.1 at a
// free port: a throwaway host key, keys only, and an AuthorizedKeysFile of
// its own that authorize() and the key-placement stand-in write. It logs in
// the user "student", whom it creates when the test runs as root; sshd can
// switch to that user only as root, so elsewhere the tests are skipped.
//
//   if (auto why = testsupport::SSHServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
//   testsupport::SSHServer sshd;
//   sshd.placement(api);                      // POST .../ssh-keys writes the key
//   tunnels.route("box", 22, sshd.port());
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/platform_standin.h"

namespace testsupport {

class SSHServer {
public:
    // Why a real sshd cannot run here; empty when it can. Creates the user
    // "student" when it is missing and the test runs as root.
    static std::string unavailable();

    SSHServer();  // throws when sshd does not come up
    ~SSHServer();
    SSHServer(const SSHServer&) = delete;
    SSHServer& operator=(const SSHServer&) = delete;

    int port() const;
    // Lets the key (an authorized-keys line) log in as student.
    void authorize(std::string_view publicKey);
    // Answers the key placement (POST /v1/sessions/*/ssh-keys) by
    // authorizing the key, and the placement's exec (GET /v1/execs/*) as done.
    void placement(PlatformStandIn& api);
    // What sshd has logged so far.
    std::string log() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
