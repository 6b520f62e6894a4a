// Drives an MCP server over stdio with the TypeScript SDK's client and
// prints, as one JSON document, what each step got back. The test that runs
// it says what to do (a plan, JSON on standard input) and judges the
// transcript; this script only carries it out.
//
// Plan:
//   command, args, env, cwd  the server process
//   initialize               "2025-11-25" (the SDK's own), "2025-06-18" (the
//                            SDK's initialize, asking for that revision), or
//                            null: no initialize at all (2026-07-28), raw
//                            requests over the SDK's stdio transport only
//   capabilities             the client's capabilities; with elicitation the
//                            SDK answers the server's forms from `answers`
//   answers                  ElicitResults, given in turn (then "decline")
//   steps                    each one of
//     {op: "list"}                           client.listTools()
//     {op: "call", name, arguments}          client.callTool(), which checks
//                                            structured content against the
//                                            tool's output schema
//     {op: "raw", method, params}            a request as given
//     {op: "cancel", name, arguments, afterMs}  a call abandoned after afterMs
//     {op: "parallel", steps: [...]}         steps started together
//
// Transcript: {initialized, results: [{ok} | {error: {code, message}}],
// elicitations, received (every message the server sent), sent, clientErrors,
// exitCode, stderr}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ElicitRequestSchema, ResultSchema } from "@modelcontextprotocol/sdk/types.js";

const plan = JSON.parse(await new Promise((resolve) => {
  let text = "";
  process.stdin.setEncoding("utf8");
  process.stdin.on("data", (d) => (text += d));
  process.stdin.on("end", () => resolve(text));
}));

const transport = new StdioClientTransport({
  command: plan.command,
  args: plan.args ?? [],
  env: plan.env ?? {},
  cwd: plan.cwd,
  stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (d) => (stderr += d));

// Every message both ways, as the wire carried it. The initialize of the
// older revision asks for that revision.
const received = [];
const sent = [];
const wire = {
  start: () => transport.start(),
  close: () => transport.close(),
  send: (msg, opts) => {
    if (msg.method === "initialize" && plan.initialize && plan.initialize !== msg.params.protocolVersion) {
      msg = { ...msg, params: { ...msg.params, protocolVersion: plan.initialize } };
    }
    sent.push(msg);
    return transport.send(msg, opts);
  },
  set onmessage(f) {
    transport.onmessage = (msg, extra) => {
      received.push(msg);
      f?.(msg, extra);
    };
  },
  set onclose(f) { transport.onclose = f; },
  set onerror(f) { transport.onerror = f; },
  get sessionId() { return undefined; },
};

const clientErrors = [];
const elicitations = [];
const answers = [...(plan.answers ?? [])];
const capabilities = plan.capabilities ?? {};

function failure(e) {
  return { error: { code: e?.code ?? null, message: String(e?.message ?? e) } };
}

let run;  // step -> Promise<result>
let initialized = null;

if (plan.initialize !== null && plan.initialize !== undefined) {
  const client = new Client({ name: "ruvictl-tests", version: "1.0.0" }, { capabilities });
  client.onerror = (e) => clientErrors.push(String(e?.message ?? e));
  if (capabilities.elicitation) {
    client.setRequestHandler(ElicitRequestSchema, async (req) => {
      elicitations.push(req.params);
      return answers.shift() ?? { action: "decline" };
    });
  }
  await client.connect(wire);
  initialized = {
    serverVersion: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    instructions: client.getInstructions(),
    protocolVersion: received.find((m) => m.result?.protocolVersion)?.result.protocolVersion,
  };
  // Listing first lets callTool check every answer against its schema.
  await client.listTools();
  run = async (step) => {
    switch (step.op) {
      case "list":
        return { ok: await client.listTools() };
      case "call":
        return { ok: await client.callTool({ name: step.name, arguments: step.arguments ?? {} }) };
      case "raw":
        return { ok: await client.request({ method: step.method, params: step.params }, ResultSchema) };
      case "cancel": {
        const abort = new AbortController();
        setTimeout(() => abort.abort("the test gave up"), step.afterMs ?? 200);
        return { ok: await client.callTool({ name: step.name, arguments: step.arguments ?? {} }, undefined,
                                           { signal: abort.signal }) };
      }
      default:
        throw new Error("unknown step " + step.op);
    }
  };
} else {
  // 2026-07-28 needs no session: raw requests, matched to their answers.
  const waiting = new Map();
  let nextId = 1;
  wire.onmessage = (msg) => {
    const w = waiting.get(msg.id);
    if (w && (msg.result !== undefined || msg.error !== undefined)) {
      waiting.delete(msg.id);
      msg.error ? w.reject(msg.error) : w.resolve(msg.result);
    }
  };
  wire.onerror = (e) => clientErrors.push(String(e?.message ?? e));
  await wire.start();
  run = async (step) => {
    if (step.op !== "raw") throw new Error("without initialize only raw steps run");
    const id = nextId++;
    const answer = new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
    await wire.send({ jsonrpc: "2.0", id, method: step.method, params: step.params });
    return { ok: await answer };
  };
}

async function step(s) {
  if (s.op === "parallel") return { ok: await Promise.all(s.steps.map(step)) };
  try {
    return await run(s);
  } catch (e) {
    return failure(e);
  }
}

const results = [];
for (const s of plan.steps ?? []) results.push(await step(s));

// Closing standard input ends the server; how it ended is part of the
// transcript. (The process handle is the transport's own: pinned SDK.)
const server = transport._process;
await transport.close();
const exitCode = server?.exitCode ?? null;
process.stdout.write(JSON.stringify({
  initialized, results, elicitations, received, sent, clientErrors, exitCode, stderr,
}) + "\n");
