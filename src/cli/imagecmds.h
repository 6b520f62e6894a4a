// The `image` group: the organisation's images, their removal, the push
// ledger, and the push of the last build.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "command/command.h"
#include "labsdk/client/client.h"

namespace cli {

// The organisation an image command acts for: the group's --org, else the
// signed-in CLI session's organisation.
base::Result<std::string> authorOrg(const base::Context& ctx, const std::string& orgFlag);

// The texts of `image ls`, `image pushes` and `image pushes <p_…>`.
std::string orgImagesText(const client::OrgImages& imgs);
std::string pushLedgerText(const client::PushLedger& l);
std::string pushText(const client::Push& p);
// "rejected", "rebuild required" or "ready".
std::string imageState(const client::OrgImage& i);

// Deletes org's image "name:tag" (an "org/" prefix of the name is its own
// organisation's); the result is what was deleted, as org/name:tag.
base::Result<std::string> removeImage(const base::Context& ctx, const client::Client& c, const std::string& org,
                                      const std::string& ref);

// The group with ls, rm and pushes (and push once a build can be read).
std::unique_ptr<command::Command> ImageCmd();
// Each child reads the group's --org through orgFlag.
std::unique_ptr<command::Command> imagePushCmd(std::shared_ptr<const std::string> orgFlag);
std::unique_ptr<command::Command> imageLsCmd(std::shared_ptr<const std::string> orgFlag);
std::unique_ptr<command::Command> imageRmCmd(std::shared_ptr<const std::string> orgFlag);
std::unique_ptr<command::Command> imagePushesCmd(std::shared_ptr<const std::string> orgFlag);

}  // namespace cli
