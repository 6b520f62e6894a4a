#include "support/run.h"

#include <cstdlib>

#include "base/context.h"
#include "base/process.h"

namespace testsupport {

RunResult run(const std::string& program, const RunSpec& spec) {
    base::ProcessRequest ps;
    ps.argv.push_back(program);
    ps.argv.insert(ps.argv.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> env;
    if (!spec.env.contains("PATH"))
        if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    for (const auto& [k, v] : spec.env) env.push_back(k + "=" + v);
    ps.env = std::move(env);
    ps.dir = spec.dir;
    ps.in = ps.out = ps.err = base::Stdio::Pipe;

    RunResult r;
    auto ctx = base::Context::background().withTimeout(spec.timeout);
    auto res = base::runProcess(ctx, ps, spec.input);
    if (!res) {
        r.failure = res.error().message();
        return r;
    }
    r.status = res->status.code;
    r.signal = res->status.signal;
    r.out = std::move(res->out);
    r.err = std::move(res->err);
    return r;
}

}  // namespace testsupport
