/*
 * Turns a RunRequest into a process request and runs it to completion with base::runProcess under
 * the request's timeout, with all three standard streams on pipes. The environment holds only
 * PATH, copied from the test unless the request gives it, plus the requested variables. An error
 * from runProcess fills failure and leaves status at -1.
 */
#include "support/run.h"

#include <cstdlib>

#include "base/context.h"
#include "base/process.h"

namespace testsupport {

RunResult run(const std::string& program, const RunRequest& req) {
    base::ProcessRequest ps;
    ps.argv.push_back(program);
    ps.argv.insert(ps.argv.end(), req.args.begin(), req.args.end());
    std::vector<std::string> env;
    if (!req.env.contains("PATH"))
        if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    for (const auto& [k, v] : req.env) env.push_back(k + "=" + v);
    ps.env = std::move(env);
    ps.dir = req.dir;
    ps.in = ps.out = ps.err = base::Stdio::Pipe;

    RunResult r;
    auto ctx = base::Context::background().withTimeout(req.timeout);
    auto res = base::runProcess(ctx, ps, req.input);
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
