/*
 * Builds a platform client from the resolved credential's base URL and token.
 */
#include "cli/api.h"

#include "cli/config.h"

namespace cli {

client::Client api() {
    Cred c = Credential();
    return client::New(c.Base, c.Token);
}

}  // namespace cli
