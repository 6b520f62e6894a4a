// Loading the largest lab the limits allow: 20 tasks with hints and done
// blocks, 20 pictures totalling 8 MiB, 20 init scripts totalling 256 KiB,
// four machines. Measured in process (LoadDir) and as a whole run of
// `ruvictl lab validate`, output to /dev/null.
//
//   tasks_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "labsdk/tasks/tasks.h"

// Passed to posix_spawn, so ruvictl inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kTasks = 20, kPictures = 20, kScripts = 20;
// Integer division leaves the pictures 8 bytes short of 8 MiB in all (20 × 419430), and the
// scripts 4 bytes short of 256 KiB (20 × 13107).
constexpr std::size_t kPictureBytes = 8388608 / kPictures;  // 419430
constexpr std::size_t kScriptBytes = 262144 / kScripts;     // 13107
// Tasks and scripts are assigned to these machines in turn, by index modulo 4.
const char* kMachines[] = {"alpha", "bravo", "charlie", "delta"};

// Parent directories are created first, so static/ and scripts/ need no separate setup.
void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

// Builds the lab file as front matter, then the "---" line that closes it, then the task body.
std::string largestLab() {
    std::string front = "---\nkind: Lab\nslug: largest\nmode: lesson\nttl: 3h\n";
    front += "commands:\n";
    for (int i = 0; i < 20; i++)
        front += "  - {run: \"systemctl status unit" + std::to_string(i) + "\", note: a unit}\n";
    front += "network: {subnet: 10.9.0.0/24}\nmachines:\n";
    for (auto m : kMachines)
        front += std::string("  - {name: ") + m + ", image: \"base:6.1.167\", resources: {cpus: 2, mem: 2GiB}}\n";
    front += "tasks:\n";
    std::string body = "An overview that shows the first picture: ![p](static/p00.png)\n\n";
    // Each task gets a machine in turn, a 20-line check script, 40 instruction lines, a picture,
    // tab and task links, five 300-character hints and a done block.
    for (int i = 0; i < kTasks; i++) {
        std::string id = "task-" + std::to_string(i);
        std::string m = kMachines[i % 4];
        front += "  " + id + ":\n    machine: " + m + "\n    auto: 15s\n    script: |\n";
        for (int l = 0; l < 20; l++) front += "      test -e /srv/step" + std::to_string(l) + "\n";
        char pic[32];
        // For example, i = 7 gives "p07.png", the same name the Lab constructor gives the seventh
        // picture file.
        std::snprintf(pic, sizeof pic, "p%02d.png", i);
        body += "::task{id=\"" + id + "\" title=\"Task " + std::to_string(i) + "\" passes_when=\"it works\"}\n";
        for (int l = 0; l < 40; l++) body += "Instructions line " + std::to_string(l) + " with `code` and **bold**.\n";
        body += "See ![pic](static/" + std::string(pic) + " \"caption\") on [the terminal](tab:" + m +
                ") and [the first task](task:task-0).\n";
        for (int h = 0; h < 5; h++)
            body += "::hint\nHint " + std::to_string(h) + ": " + std::string(300, 'h') + "\n::\n";
        // The first "::" closes the done block and the second closes the task block.
        body += "::done\nWell done.\n::\n::\n\n";
        body += "::note{kind=\"warning\"}\nA note between tasks.\n::\n";
    }
    return front + "---\n" + body;
}

struct Lab {
    fs::path dir;
    Lab() {
        dir = fs::temp_directory_path() / ("ruvictl-bench-lab-" + std::to_string(::getpid()));
        // Clears anything left at this path by an earlier run that had the same process id.
        fs::remove_all(dir);
        write(dir / "lab.md", largestLab());
        for (int i = 0; i < kPictures; i++) {
            // Each picture starts with the 8-byte PNG signature and is padded with byte i up to
            // kPictureBytes.
            std::string png("\x89PNG\r\n\x1A\n", 8);
            png.resize(kPictureBytes, static_cast<char>(i));
            char name[32];
            std::snprintf(name, sizeof name, "p%02d.png", i);
            write(dir / "static" / name, png);
        }
        for (int i = 0; i < kScripts; i++) {
            std::string s = std::string("#!/bin/sh\n# machine: ") + kMachines[i % 4] + "\n# timeout: 30\nset -eu\n";
            while (s.size() + 40 < kScriptBytes) s += "echo preparing step " + std::to_string(s.size()) + "\n";
            s.resize(kScriptBytes, '#');
            char name[32];
            std::snprintf(name, sizeof name, "init_%02d.sh", i);
            write(dir / "scripts" / name, s);
        }
        // The lab is loaded once here, so a lab that does not load stops the program before any
        // timing begins.
        auto r = tasks::LoadDir(dir.string());
        if (!r) {
            std::fprintf(stderr, "the benchmark lab does not load: %s\n", r.error().message().c_str());
            std::exit(1);
        }
    }
    ~Lab() { fs::remove_all(dir); }
};

// A function-local static: the lab is built on first use by either benchmark, and its destructor
// removes the directory at exit.
const Lab& lab() {
    static const Lab l;
    return l;
}

void BM_LoadDir(benchmark::State& state) {
    std::string dir = lab().dir.string();
    for (auto _ : state) {
        auto r = tasks::LoadDir(dir);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    // Bytes processed counts the nominal picture and script totals only. It leaves out lab.md and
    // the 12 bytes lost to rounding.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(8388608 + 262144));
}
BENCHMARK(BM_LoadDir)->Unit(benchmark::kMillisecond);

void BM_ValidateProcess(benchmark::State& state) {
    std::string file = (lab().dir / "lab.md").string();
    // The argument strings and the file actions are set up once, outside the timed loop.
    std::vector<std::string> argv = {RUVICTL_BINARY, "lab", "validate", "-f", file};
    std::vector<char*> args;
    // The non-const data() pointers refer to the argv strings, which outlive every spawn below.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Each iteration starts ruvictl with its output sent to /dev/null and waits for it to exit.
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
            state.SkipWithError("cannot start ruvictl");
            break;
        }
        int st = 0;
        waitpid(pid, &st, 0);
        // A non-zero exit or a death by signal marks the benchmark as skipped and stops the loop.
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("ruvictl lab validate failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&fa);
}
// Real time is used because the work happens in the child, so this process's own CPU time would
// not include it.
BENCHMARK(BM_ValidateProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Supplies main, which parses the benchmark flags and runs both benchmarks.
BENCHMARK_MAIN();
