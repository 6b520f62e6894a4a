// Tool-call latency of the agent tool server: one `ruvictl mcp` process,
// one connection, N calls of a tool one after another (each sent once the
// last was answered), timed from writing the request to reading its answer.
// Prints the median (p50), p99 and the largest for whoami (no credential:
// no network) and lab_validate on the largest example lab.
//
//   bench_mcp [-n calls] [ruvictl-binary]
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

namespace {

// A server process and the two pipes that reach it.
struct Server {
    // Child process id, our writing end of its stdin pipe and our reading end of its stdout pipe.
    pid_t pid = -1;
    int in = -1, out = -1;
    // Bytes read past the last returned line, kept for the next readLine.
    std::string buf;

    // write may take only part of the line, so this loops until all of it is written; an error or
    // a zero-byte write ends the program.
    void send(const std::string& line) {
        for (std::size_t done = 0; done < line.size();) {
            ssize_t n = ::write(in, line.data() + done, line.size() - done);
            if (n <= 0) fail("writing to the server");
            done += static_cast<std::size_t>(n);
        }
    }
    // Messages are separated by newlines. Returns one line without its newline, reading 64 KiB at
    // a time only when buf holds no complete line; end of file ends the program.
    std::string readLine() {
        for (;;) {
            if (auto nl = buf.find('\n'); nl != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return line;
            }
            char chunk[65536];
            ssize_t n = ::read(out, chunk, sizeof chunk);
            if (n <= 0) fail("reading from the server");
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }
    [[noreturn]] static void fail(const char* what) {
        std::perror(what);
        std::exit(1);
    }
};

Server start(const std::string& ruvictl, const std::string& home) {
    int toServer[2], fromServer[2];
    if (::pipe(toServer) != 0 || ::pipe(fromServer) != 0) Server::fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads toServer[0] as its stdin and writes fromServer[1] as its stdout, and its
    // stderr goes to /dev/null so nothing it logs mixes into the printed table.
    posix_spawn_file_actions_adddup2(&fa, toServer[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromServer[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Our ends are closed in the child, so that once we close s.in the server's stdin sees end of
    // file.
    posix_spawn_file_actions_addclose(&fa, toServer[1]);
    posix_spawn_file_actions_addclose(&fa, fromServer[0]);
    // Its own home: no configuration, so no credential and no network.
    std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/xdg", "RUVI_NO_UPDATE=1",
                                    "PATH=/usr/bin:/bin"};
    // The environment holds only these four variables; nothing from the caller's environment
    // reaches the server.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string mcp = "mcp";
    char* argv[] = {const_cast<char*>(ruvictl.c_str()), mcp.data(), nullptr};
    Server s;
    // posix_spawn takes argv[0] as a path and does not search PATH.
    if (posix_spawn(&s.pid, argv[0], &fa, nullptr, argv, envp.data()) != 0) Server::fail("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(toServer[0]);
    ::close(fromServer[1]);
    // With the child's ends closed on this side too, a server that exits makes readLine see end of
    // file instead of waiting forever.
    s.in = toServer[1];
    s.out = fromServer[0];
    return s;
}

struct Figures {
    double p50, p99, max;
};

// Sorts its own copy and picks by rounded rank. With 1000 samples, p50 is element 500 and p99 is
// element 989 (0.99 × 999 + 0.5 = 989.51). Needs at least one sample.
Figures summarise(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    auto at = [&](double q) { return t[std::min(t.size() - 1, static_cast<std::size_t>(q * (t.size() - 1) + 0.5))]; };
    return {at(0.50), at(0.99), t.back()};
}

// Times the calls; every answer must be a result holding expect.
std::vector<double> timeCalls(Server& s, const std::string& request, const std::string& expect, int calls, int& id) {
    std::vector<double> ms;
    for (int i = -20; i < calls; i++) {  // 20 unmeasured calls first
        // id is shared across tools and incremented before each call, so every request on the
        // connection gets a new id after initialize's 0.
        std::string line =
            fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{}}})", ++id, request) + "\n";
        // The clock spans writing the request and reading its whole answer line.
        auto t0 = std::chrono::steady_clock::now();
        s.send(line);
        std::string answer = s.readLine();
        auto t1 = std::chrono::steady_clock::now();
        // expect holds backslash-escaped quotes because the tool's JSON output arrives as a string
        // inside the JSON-RPC result.
        if (answer.find("\"result\":") == std::string::npos || answer.find("\"isError\":true") != std::string::npos ||
            answer.find(expect) == std::string::npos) {
            fmt::print(stderr, "the call failed: {}\n", answer);
            std::exit(1);
        }
        if (i >= 0) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 1000;
    // RUVICTL_BINARY is the default; any argument other than -n N replaces it, and the last such
    // argument wins.
    std::string ruvictl = RUVICTL_BINARY;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc)
            calls = std::atoi(argv[++i]);
        else
            ruvictl = argv[i];
    }
    // The largest example lab.
    std::string largest;
    std::uintmax_t most = 0;
    // Sums the sizes of regular files under each entry of examples and keeps the strictly largest,
    // so on a tie the first one seen stays.
    for (const auto& dir : std::filesystem::directory_iterator(std::string(RUVICTL_SOURCE_DIR) + "/examples")) {
        std::uintmax_t size = 0;
        for (const auto& f : std::filesystem::recursive_directory_iterator(dir.path()))
            if (f.is_regular_file()) size += f.file_size();
        if (size > most) most = size, largest = dir.path().string();
    }
    // mkdtemp replaces the X's in place, so home must be a writable array.
    char home[] = "/tmp/bench-mcp-XXXXXX";
    if (!mkdtemp(home)) Server::fail("mkdtemp");

    Server s = start(ruvictl, home);
    // The initialize request must come first; its answer is read and discarded.
    s.send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
        "\n");
    s.readLine();
    int id = 0;
    struct Tool {
        std::string label, request, expect;
    };
    std::vector<Tool> tools = {
        {"whoami", R"({"name":"whoami","arguments":{}})", R"(\"credential\":\"none\")"},
        {"lab_validate " + std::filesystem::path(largest).filename().string(),
         fmt::format(R"({{"name":"lab_validate","arguments":{{"dir":"{}"}}}})", largest), R"(\"ok\":true)"},
    };
    fmt::print("{} calls each over one connection ({} mcp)\n", calls, ruvictl);
    fmt::print("{:<28} {:>9} {:>9} {:>9}\n", "tool", "p50 ms", "p99 ms", "max ms");
    for (const auto& t : tools) {
        // The tools run one after another on the same connection and server process.
        Figures f = summarise(timeCalls(s, t.request, t.expect, calls, id));
        fmt::print("{:<28} {:>9.3f} {:>9.3f} {:>9.3f}\n", t.label, f.p50, f.p99, f.max);
    }
    ::close(s.in);  // the end of its input ends the server
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    // The temporary home is removed whether or not the server ended cleanly.
    std::filesystem::remove_all(home);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "the server did not end cleanly\n");
        return 1;
    }
    return 0;
}
