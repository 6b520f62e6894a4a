/*
 * Builds the text that the session commands print: a column table of many sessions and a
 * multi-line summary of one. Both end in grid, which receives rows of gcells whose optional second
 * member is an ANSI SGR code, such as "2" for dim labels. sessionSummary collects its rows in a
 * fixed order from exposureTarget, sshRows, examLine and initRows. initRows uses initRunLine and
 * lastLines to show boot progress and failures. Only the summary's head line writes escape codes
 * itself, and only when the global colour flag is set.
 */
#include "cli/sessionview.h"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/globals.h"
#include "cli/labmanage.h"
#include "cli/sshfiles.h"

namespace cli {

namespace {

using Row = std::vector<gcell>;

// Caps the trailing output lines that each init script adds to the summary. A failure reason shown
// without init runs is not capped.
constexpr int kInitTailLines = 20;

// The label is indented two spaces and dimmed; the value in the second column is left uncoloured.
Row labelled(std::string_view label, std::string value) {
    return {{"  " + std::string(label), "2"}, {std::move(value)}};
}
// The empty first cell keeps the indented, dimmed text under the previous row's value column.
Row continuation(std::string_view line) { return {{""}, {"  " + std::string(line), "2"}}; }

// Rounds to the nearest multiple of unit, with halves going up for positive d. With unit 10 ms,
// 1234 ms plus 5 ms is 1239 ms, which divides to the integer 123 and multiplies back to 1230 ms;
// 1235 ms becomes 1240 ms.
base::Duration roundTo(base::Duration d, base::Duration unit) {
    auto half = unit / 2;
    return ((d + half) / unit) * unit;
}

}  // namespace

std::string stateColour(std::string_view state) {
    if (state == "ready") return "32";
    if (state == "failed") return "31";
    if (state == "expiring" || state == "destroyed") return "2";
    return "33";
}

// Each address becomes "machine address", joined with ", "; an empty list gives an empty string.
std::string sessionAddresses(const std::vector<client::SessionAddress>& addresses) {
    std::vector<std::string> parts;
    for (const auto& a : addresses) parts.push_back(a.Machine + " " + a.Address);
    return fmt::format("{}", fmt::join(parts, ", "));
}

std::string sessionTable(const std::vector<client::Session>& sessions) {
    // The ADDRESSES column is added only when at least one session has addresses. Once it is
    // added, sessions without addresses get an empty cell, so every row has the same number of
    // cells.
    bool addresses = std::ranges::any_of(sessions, [](const auto& s) { return !s.Addresses.empty(); });
    Row head{{"ID", "2"}, {"LAB", "2"}, {"STATE", "2"}, {"ENDS IN", "2"}};
    if (addresses) head.push_back({"ADDRESSES", "2"});
    // The header is row zero of the same grid, so it is laid out together with the data rows.
    std::vector<Row> rows{head};
    for (const auto& s : sessions) {
        Row r{{shortID(s.ID)},
              {labName(s.LabSlug, "")},
              {s.State, stateColour(s.State)},
              {ttlDisplay(s.State, s.TTLDeadline)}};
        if (addresses) r.push_back({sessionAddresses(s.Addresses)});
        rows.push_back(std::move(r));
    }
    return grid(rows);
}

// An HTTP exposure that has a URL shows only the URL. Every other case, including HTTP still
// waiting for its URL, shows protocol, port and mapped endpoint, for example "tcp 22 -> (pending)"
// while Mapped is empty.
std::string exposureTarget(const client::Exposure& e) {
    if (e.Proto == "http" && !e.URL.empty()) return e.URL;
    return fmt::format("{} {} -> {}", e.Proto, e.Port, e.Mapped.empty() ? "(pending)" : e.Mapped);
}

std::vector<std::string> sshRows(std::string_view shortID, const client::SessionDetail& d) {
    // The identity is fetched once and shared by all machines. An empty result from mappedSSH
    // means that machine adds no line.
    std::string identity = madeKey();
    std::vector<std::string> capable, mapped;
    for (const auto& m : d.Machines) {
        if (m.SSH) capable.push_back(m.Name);
        if (auto line = mappedSSH(identity, m); !line.empty()) mapped.push_back(std::move(line));
    }
    // When no machine accepts SSH, only the mapped lines are left, possibly none, and the summary
    // then has no ssh row.
    if (capable.empty()) return mapped;
    std::string first = "ruvictl ssh " + std::string(shortID);
    // The -m hint appears only when there is a choice. With machines box and web, the line reads
    // "ruvictl ssh abc  (-m box|web)".
    if (capable.size() >= 2) first += fmt::format("  (-m {})", fmt::join(capable, "|"));
    std::vector<std::string> out{first};
    out.insert(out.end(), mapped.begin(), mapped.end());
    return out;
}

std::string examLine(const client::SessionDetail& d) {
    // Without a submission time the result is empty, so a score is not shown even if one is
    // present.
    if (!d.SubmittedAt) return "";
    std::string out =
        fmt::format("submitted by the {} at {}", d.SubmittedBy, d.SubmittedAt->formatLocal("%Y-%m-%d %H:%M:%S"));
    if (d.Score)
        out +=
            fmt::format(", {}/{} passed ({})", d.Score->Passed, d.Score->Total, d.Score->Final ? "final" : "grading");
    return out;
}

std::string initRunLine(const client::InitRun& r) {
    std::string out = r.Machine + " " + r.Name + " " + r.State;
    if (r.ExitCode) out += fmt::format(", exit {}", *r.ExitCode);
    if (r.DurationMS) out += ", " + base::formatDuration(std::chrono::milliseconds(*r.DurationMS));
    return out;
}

// Trailing newlines are dropped first, so a final "\n" does not add an empty last line, and text
// made only of newlines gives no lines. Inner empty lines are kept: "a\n\nb\n" gives "a", "", "b",
// and with n = 2 the result is "", "b".
std::vector<std::string> lastLines(std::string_view text, int n) {
    while (text.ends_with('\n')) text.remove_suffix(1);
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    for (std::size_t start = 0;;) {
        auto lf = text.find('\n', start);
        // When lf is npos, passing it as the count makes substr take the rest of the text.
        lines.emplace_back(text.substr(start, lf == std::string_view::npos ? lf : lf - start));
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    // A negative n, or an n at least the line count, returns every line; n = 0 returns none.
    if (n < 0 || static_cast<std::size_t>(n) >= lines.size()) return lines;
    return {lines.end() - n, lines.end()};
}

std::vector<Row> initRows(const client::SessionDetail& d) {
    std::vector<Row> rows;
    // Progress rows appear only when the session has not failed, and only for machines still
    // preparing that report init counts.
    if (d.State != "failed")
        for (const auto& m : d.Machines)
            if (m.State == "preparing" && m.Init)
                rows.push_back(labelled(
                    m.Name, fmt::format("preparing, {} of {} init scripts done", m.Init->Done, m.Init->Total)));
    if (!d.FailureCode.empty()) rows.push_back(labelled("code", d.FailureCode));
    // Only the reason's first line goes beside the "failed" label. Its other lines follow as
    // continuation rows, uncapped, and only when there are no init runs to list.
    if (!d.FailureReason.empty()) {
        std::string_view reason = d.FailureReason;
        auto lf = reason.find('\n');
        rows.push_back(labelled("failed", std::string(reason.substr(0, lf))));
        if (d.InitRuns.empty() && lf != std::string_view::npos)
            for (const auto& line : lastLines(reason.substr(lf + 1), -1)) rows.push_back(continuation(line));
    }
    for (const auto& r : d.InitRuns) {
        rows.push_back(labelled("init", initRunLine(r)));
        for (const auto& line : lastLines(r.OutputTail, kInitTailLines)) rows.push_back(continuation(line));
    }
    return rows;
}

std::string sessionSummary(base::Duration took, std::string_view token, const client::SessionDetail& d) {
    std::string id = shortID(d.ID);
    // The state is coloured here by hand because the head line sits outside the grid.
    std::string state = colour ? fmt::format("\x1b[{}m{}\x1b[0m", stateColour(d.State), d.State) : d.State;
    std::string head = "session " + id + " " + state;
    // A zero or negative took leaves out the timing. Otherwise the time is rounded to 10 ms before
    // it is formatted.
    if (took > base::Duration::zero())
        head += " in " + base::formatDuration(roundTo(took, std::chrono::milliseconds(10)));

    std::vector<std::string> facts{d.LabSlug, counted(static_cast<std::int64_t>(d.Machines.size()), "machine")};
    // ttlDisplay's "-" means there is no deadline to show, so the fact is dropped instead of
    // printing "ends in -".
    if (auto ttl = ttlDisplay(d.State, d.TTLDeadline); ttl != "-") facts.push_back("ends in " + ttl);

    std::vector<Row> rows;
    // Only the first machine's terminal URL is shown, as the cockpit link.
    if (!d.Machines.empty() && !d.Machines[0].TerminalURL.empty())
        rows.push_back(labelled("cockpit", d.Machines[0].TerminalURL));
    if (!token.empty()) rows.push_back(labelled("student", std::string(token)));
    for (const auto& m : d.Machines)
        for (const auto& e : m.Exposures) rows.push_back(labelled(m.Name, exposureTarget(e)));
    auto ssh = sshRows(id, d);
    // Only the first ssh line carries the "ssh" label; later lines get an empty label and sit
    // beneath it.
    for (std::size_t i = 0; i < ssh.size(); i++) rows.push_back(labelled(i == 0 ? "ssh" : "", ssh[i]));
    if (d.Tasks)
        rows.push_back(
            labelled("tasks", fmt::format("{}/{} passed  (ruvictl task ls {})", d.Tasks->Passed, d.Tasks->Total, id)));
    if (auto exam = examLine(d); !exam.empty()) rows.push_back(labelled("exam", exam));
    // The init and failure rows are moved in last, so diagnostics close the summary.
    for (auto& r : initRows(d)) rows.push_back(std::move(r));

    return fmt::format("{}  ({})\n", head, fmt::join(facts, ", ")) + grid(rows);
}

}  // namespace cli
