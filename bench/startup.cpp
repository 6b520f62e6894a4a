// Times process start of ruvictl's offline commands against a minimal C++
// program: each command is started N times (output to /dev/null) and the
// minimum and median wall times are printed.
//
//   bench_startup [-n runs] [ruvictl-binary]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace {

double runOnce(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
        std::perror("spawn");
        std::exit(1);
    }
    int st;
    waitpid(pid, &st, 0);
    auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&fa);
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// Commands that write files get a fresh directory on every run: "{n}" in an
// argument becomes a path under `scratch` that no earlier run used.
std::vector<std::string> instantiate(const std::vector<std::string>& argv, const std::string& scratch, int n) {
    std::vector<std::string> out = argv;
    for (auto& a : out)
        if (auto at = a.find("{n}"); at != std::string::npos) a.replace(at, 3, fmt::format("{}/{}", scratch, n));
    return out;
}

struct Figure {
    double min, median;
};

Figure summarise(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return {t.front(), t[t.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 200;
    std::string ruvictl = RUVICTL_BINARY;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else
            ruvictl = argv[i];
    }
    // /dev/null is a character device, which ruvictl takes for a terminal: a
    // build with a release version would check the release site after every
    // run. The figures are of start-up alone, and no run leaves this machine.
    setenv("RUVI_NO_UPDATE", "1", 1);
    // A lab directory for `lab validate`.
    std::string example = std::string(RUVICTL_SOURCE_DIR) + "/examples/first-site/lab.md";
    std::vector<std::vector<std::string>> commands = {
        {MINIMAL_BINARY},
        {ruvictl, "--version"},
        {ruvictl, "help"},
        {ruvictl, "__complete", "la"},
        {ruvictl, "lab", "validate", "-f", example},
        {ruvictl, "lab", "reference"},
        {ruvictl, "lab", "new", "demo", "-d", "{n}"},
        {ruvictl, "lab", "script", "new", "10_flag", "-m", "box", "-d", "{n}"},
    };
    char scratchTemplate[] = "/tmp/bench-startup-XXXXXX";
    if (!mkdtemp(scratchTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string scratch = scratchTemplate;
    int serial = 0;
    // Round robin, so that every command sees the same machine conditions.
    std::vector<std::vector<double>> times(commands.size());
    for (int i = 0; i < 3; i++)
        for (const auto& c : commands) runOnce(instantiate(c, scratch, serial++));  // warm the page cache
    for (int i = 0; i < runs; i++)
        for (std::size_t k = 0; k < commands.size(); k++)
            times[k].push_back(runOnce(instantiate(commands[k], scratch, serial++)));
    std::filesystem::remove_all(scratch);
    Figure floor = summarise(times[0]);
    fmt::print("{:<48} {:>9} {:>9} {:>8}\n", "command", "min ms", "median ms", "x floor");
    for (std::size_t k = 0; k < commands.size(); k++) {
        Figure f = summarise(times[k]);
        std::string name;
        for (const auto& a : commands[k])
            name += (name.empty() ? "" : " ") + (a.rfind('/', 0) == 0 ? a.substr(a.rfind('/') + 1) : a);
        fmt::print("{:<48} {:>9.2f} {:>9.2f} {:>8.2f}\n", name, f.min, f.median, f.median / floor.median);
    }
    return 0;
}
