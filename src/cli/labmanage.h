// The lab group's platform side: listing, describing, publishing and
// unpublishing labs, and the operator-only public, private and delete.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "command/command.h"
#include "labsdk/client/client.h"

namespace cli {

// The name a lab is shown by: with short lab names on, the slug without its
// owner's prefix ("acme-web" of acme is "web", "ruvi-linux" of no owner is
// "linux").
std::string labName(std::string_view slug, std::string_view owner);
// The slug a typed lab name means: an exact slug wins, else the one lab of
// that short name; a name shared by several labs is refused. When the list
// cannot be fetched the name is used as it is.
base::Result<std::string> resolveLab(const base::Context& ctx, const client::Client& c, const std::string& name);

std::string labTable(const base::List<client::LabSummary>& labs);
std::string labDetailText(const client::LabDetail& d);
std::string labStateText(const client::LabDetail& d);
std::string labDeletionText(const client::LabDeletion& d);

// The lab a typed name means, as the platform has it.
base::Result<client::LabDetail> describeLab(const base::Context& ctx, const client::Client& c, const std::string& name);
// Publishes (or unpublishes) the lab a typed name means.
base::Result<client::LabDetail> publishLab(const base::Context& ctx, const client::Client& c, const std::string& name,
                                           bool publish);

base::Status runLabLs(const base::Context& ctx, std::FILE* out);
base::Status runLabDescribe(const base::Context& ctx, std::FILE* out, const std::string& name);
// publish true puts the lab in the catalogue, false takes it back out.
base::Status runLabPublish(const base::Context& ctx, std::FILE* out, const std::string& name, bool publish);
base::Status runLabPublic(const base::Context& ctx, std::FILE* out, const std::string& slug, bool isPublic);
base::Status runLabDelete(const base::Context& ctx, std::FILE* out, const std::string& slug);

// The children of `lab`, each built on its own.
std::unique_ptr<command::Command> labLsCmd();
std::unique_ptr<command::Command> labDescribeCmd();
std::unique_ptr<command::Command> labPublishCmd(bool publish);
// public, private and delete: operator builds only.
std::vector<std::unique_ptr<command::Command>> labOperatorCmds();

}  // namespace cli
