/*
 * Builds the `saved` command group, which lists the user's saved labs and deletes one copy. `ls`
 * fetches the list and hands it to emit, with savedTable as the text form. `rm` fetches the same
 * list and lets removeSaved pick the single matching record. The delete request is passed to
 * removeSaved as a callback, so the choice of record does not depend on the client.
 */
#include "cli/saved.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/api.h"
#include "cli/output.h"
#include "cli/root.h"

namespace cli {

namespace {

constexpr std::int64_t kMiB = 1 << 20;

std::string mib(std::int64_t bytes) {
    // Rounds up to whole mebibytes, so any positive size shows at least 1: 1 byte gives
    // 0/1048576+1 = 1, 1048576 gives 1, 1048577 gives 2, and zero or negative shows 0.
    std::int64_t n = bytes <= 0 ? 0 : (bytes - 1) / kMiB + 1;
    return fmt::format("{} MiB", n);
}

std::string localDate(const base::Time& t) { return t.formatLocal("%Y-%m-%d"); }

}  // namespace

std::string savedTable(const client::SavedLabList& l) {
    std::vector<std::vector<gcell>> rows{
        {{"SLUG"}, {"PLACE"}, {"STATE"}, {"SIZE"}, {"LAST STARTED"}, {"DELETED ON"}, {"NOTE"}}};
    for (const auto& s : l.SavedLabs)
        rows.push_back({{s.Slug},
                        {s.Place},
                        {s.Available ? s.State : s.State + " (not available)"},
                        {mib(s.Bytes)},
                        {localDate(s.LastStartedAt)},
                        {s.DeletesAt ? localDate(*s.DeletesAt) : "-"},
                        {s.Note.empty() ? "-" : s.Note}});
    // Cells without a colour code: plain on a terminal too.
    return grid(rows) + fmt::format("{} of {} saved labs count toward the limit\n", l.Counted, l.Limit);
}

base::Result<client::SavedLab> removeSaved(const client::SavedLabList& l, const std::string& slug,
                                           const std::string& place,
                                           const std::function<base::Status(const std::string& id)>& del) {
    // Holds pointers into l, which is not changed while they are used; an empty place matches a
    // copy in any place.
    std::vector<const client::SavedLab*> picked;
    for (const auto& s : l.SavedLabs)
        if (s.Slug == slug && (place.empty() || s.Place == place)) picked.push_back(&s);
    if (picked.empty()) return base::fail(sentence("no saved copy of {}", slug));
    // With two or more matches nothing is deleted, and the error names each place joined by "and"
    // so the user can rerun with --place.
    if (picked.size() > 1) {
        std::vector<std::string> places;
        for (const auto* s : picked) places.push_back(s->Place);
        return base::fail(sentence("{} is saved in {}: name one with --place", slug, fmt::join(places, " and ")));
    }
    // The record is returned only after del succeeds; a failed delete passes its error through
    // unchanged.
    if (auto st = del(picked[0]->ID); !st) return base::fail(st.error());
    return *picked[0];
}

std::unique_ptr<command::Command> SavedCmd() {
    auto saved = std::make_unique<command::Command>("saved", "List and delete your saved labs");

    auto rm = std::make_unique<command::Command>("rm <slug>", "Delete a saved lab; its passed tasks stay");
    rm->args = command::exactArgs(1);
    // --place binds a raw pointer into this shared string, and capturing the shared pointer in run
    // keeps the string alive as long as the command.
    auto place = std::make_shared<std::string>();
    rm->flags().addString(place.get(), "place", 0, "", "the place of the copy, when the lab is saved in more than one");
    rm->run = [place](command::Command& cmd, const command::Args& args) -> base::Status {
        const auto& ctx = cmd.context();
        auto c = api();
        auto list = c.SavedLabs(ctx);
        if (!list) return base::fail(list.error());
        auto gone =
            removeSaved(*list, args[0], *place, [&](const std::string& id) { return c.DeleteSavedLab(ctx, id); });
        if (!gone) return base::fail(gone.error());
        return writeOut(cmd.out(), fmt::format("deleted the saved copy of {} in {}\n", gone->Slug, gone->Place));
    };
    saved->add(std::move(rm));

    auto ls = std::make_unique<command::Command>("ls", "List your saved labs in every place");
    ls->args = command::noArgs();
    ls->run = [](command::Command& cmd, const command::Args&) {
        return emit(cmd.out(), api().SavedLabs(cmd.context()), savedTable);
    };
    saved->add(std::move(ls));
    return saved;
}

}  // namespace cli
