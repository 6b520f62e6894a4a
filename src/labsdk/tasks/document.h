// The grammar of a lab document's body: a state machine over lines, where a
// line starting with "::" opens or closes a task, hint, done block, note or
// fold, and every other line is text. It never looks inside the markdown.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "labsdk/tasks/tasks.h"

namespace tasks {

class docParser {
public:
    // Reads one line, numbered `number` in the document.
    base::Status read(std::string_view line, int number);
    // After the last line.
    base::Status finish();

    std::vector<Segment> segments;
    std::vector<Task> tasks;  // closed, in order

private:
    base::Status open(std::string_view text);
    base::Status openTask(std::string_view props);
    base::Status openHint();
    base::Status openDone();
    base::Status openNote(std::string_view props);
    base::Status openDetails(std::string_view props);
    base::Status close();
    base::Status notClosed() const;
    void settleProse();
    std::string takeMarkdown();

    int line = 0;
    std::vector<std::string_view> buf;
    int bufLine = 0;
    std::string block, attr;  // the open note or fold
    int blockLine = 0;
    std::optional<Task> task;
    int hints = 0;
    bool inHint = false, inDone = false, doneSeen = false;
    std::set<std::string> seen;
};

// The grammar alone: the body of `doc` (all of it when it has no front
// matter), lines numbered as in the whole document.
base::Result<docParser> walkDocument(std::string_view doc);

// The gathered lines as markdown: blank lines at either end dropped, the
// rest joined with line feeds and ended with one; "" when nothing is left.
std::string markdownOf(const std::vector<std::string_view>& lines);

}  // namespace tasks
