// The platform client every platform command uses.
#pragma once

#include "labsdk/client/client.h"

namespace cli {

// A client of the resolved credential's base URL and token.
client::Client api();

}  // namespace cli
