// How a long operation says what it does while it runs, without printing:
// the command that runs it decides where lines and progress go (standard
// output and a terminal's status line), and an agent tool collects them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

class Report {
public:
    virtual ~Report() = default;
    // One line of the operation's account, shown as soon as it is known.
    virtual void line(std::string_view text) = 0;
    // Live progress, replacing the last; an empty text clears it.
    virtual void progress(std::string_view text) { (void)text; }
    // Does anyone watch the progress? Operations skip computing it when not.
    virtual bool showsProgress() const { return false; }
};

// Says nothing: for callers that want only the result.
class SilentReport : public Report {
public:
    void line(std::string_view) override {}
};

// Keeps the lines; progress is dropped.
class CollectedReport : public Report {
public:
    void line(std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

}  // namespace base
