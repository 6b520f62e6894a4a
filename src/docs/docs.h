// The authoring guide and the two templates, compiled into the program from
// the files in docs/, so that no command needs them on disk.
#pragma once

#include <string>
#include <string_view>

namespace docs {

// "How to write a lab", the format's manual (docs/authoring.md).
std::string_view Authoring();

// The lab.md that `lab new` writes (docs/lab-template.md). Its only
// placeholder is the token {{slug}} on the front matter's slug line; fill it
// with LabDocument, which substitutes text and interprets nothing.
std::string_view LabTemplate();

// LabTemplate with each {{slug}} replaced by `slug` as given. The slug is not
// judged here: `lab validate` refuses a bad one with its own message.
std::string LabDocument(std::string_view slug);

// The init script that `lab script new` writes
// (docs/init-script-template.sh); its header's machine line reads
// "# machine: <machine>" until the command fills it in.
std::string_view InitScriptTemplate();

}  // namespace docs
