// Sessions as the platform stand-in answers them, for the tests of the
// commands that act on sessions. Ids are whole (36 characters); kID's short
// form is a899c26e.
#pragma once

#include <string>

#include "base/json.h"
#include "base/time.h"
#include "support/ruvictl_test.h"

namespace testsessions {

using Json = base::Json;
using testsupport::Answer;

inline const std::string kID = "a899c26e-1111-4222-8333-444455556666";
inline const std::string kOther = "b7d0e4f1-1111-4222-8333-444455556666";

// An RFC 3339 time the given seconds from now.
inline std::string fromNow(long seconds) {
    return base::Time::fromUnix(base::Time::now().unix() + seconds).formatRFC3339();
}

// A row of the session list.
inline Json row(const std::string& id, const std::string& state, const std::string& lab = "web-101") {
    return {{"id", id}, {"state", state}, {"lab_slug", lab}, {"ttl_deadline", fromNow(2 * 3600 + 30)}};
}

class SessionTest : public testsupport::PlatformTest {
protected:
    void SetUp() override { signIn(); }
    // The session list, one page.
    void sessions(Json rows) { api.on("GET", "/v1/sessions", Answer::json({{"sessions", std::move(rows)}})); }
    // The list requests made, and every request but those.
    std::size_t listings() { return api.requests("GET", "/v1/sessions").size(); }
};

}  // namespace testsessions
