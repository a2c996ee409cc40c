// Drives `qel lsp` through vscode-languageserver-protocol, the library VS Code's
// own language client is built on: initialize declaring diagnostics support
// (as VS Code does), open a document with an error, receive its diagnostic,
// complete after "conn.", hover, fix the document and receive empty
// diagnostics, then change it to one the checker warns about and receive the
// warning; change it to one with non-ASCII text before an error and receive
// the error in UTF-16 columns (the client offers no other encoding); have an
// unknown request refused; shut down and exit, the input left open, and see
// the server end with status 0. Usage: node e2e.mjs /path/to/qel
import { spawn } from "node:child_process";
import assert from "node:assert/strict";
import {
  createProtocolConnection,
  StreamMessageReader,
  StreamMessageWriter,
  InitializeRequest,
  ShutdownRequest,
  ExitNotification,
  CompletionRequest,
  HoverRequest,
  DidOpenTextDocumentNotification,
  DidChangeTextDocumentNotification,
  PublishDiagnosticsNotification,
} from "vscode-languageserver-protocol/node.js";

const qel = process.argv[2];
const server = spawn(qel, ["lsp"], { stdio: ["pipe", "pipe", "inherit"] });
const connection = createProtocolConnection(
  new StreamMessageReader(server.stdout),
  new StreamMessageWriter(server.stdin),
);

const diagnostics = [];
let diagnosticsWaiter = null;
connection.onNotification(PublishDiagnosticsNotification.type, (params) => {
  diagnostics.push(params);
  if (diagnosticsWaiter) diagnosticsWaiter();
});
function nextDiagnostics() {
  return new Promise((resolve) => {
    const take = () => {
      if (diagnostics.length === 0) return;
      diagnosticsWaiter = null;
      resolve(diagnostics.shift());
    };
    diagnosticsWaiter = take;
    take();
  });
}

const timer = setTimeout(() => {
  console.error("timed out");
  server.kill();
  process.exit(1);
}, 20000);

connection.listen();
const uri = "file:///tmp/policy.qel";

const init = await connection.sendRequest(InitializeRequest.type, {
  processId: process.pid,
  rootUri: null,
  // What VS Code's client declares: a client that shows diagnostics gets the
  // checker's findings.
  capabilities: {
    textDocument: {
      publishDiagnostics: {
        relatedInformation: true,
        versionSupport: false,
        tagSupport: { valueSet: [1, 2] },
        codeDescriptionSupport: true,
        dataSupport: true,
      },
    },
  },
});
assert.deepEqual(init.capabilities, {
  completionProvider: { triggerCharacters: ["."] },
  hoverProvider: true,
  textDocumentSync: 1,
});

// Line 3 holds "if conn.ip then" with nothing after "then": the brace is at
// line 4, column 1, where the block expects a statement.
const broken = "listener Gate(conn) {\n  if conn.ip == '10.0.0.1'\n  drop\n}\n";
await connection.sendNotification(DidOpenTextDocumentNotification.type, {
  textDocument: { uri, languageId: "qel", version: 1, text: broken },
});
const opened = await nextDiagnostics();
assert.equal(opened.uri, uri);
assert.equal(opened.diagnostics.length, 1);
assert.deepEqual(opened.diagnostics[0], {
  range: { start: { line: 2, character: 2 }, end: { line: 2, character: 3 } },
  severity: 1,
  message: "expected value 'then', got 'drop'",
});

const completion = await connection.sendRequest(CompletionRequest.type, {
  textDocument: { uri },
  position: { line: 1, character: 10 },
});
assert.equal(completion.length, 31);
assert.deepEqual(completion[23], { label: "ip", kind: 5, detail: "conn.ip" });
assert.deepEqual(completion.slice(-2), [
  { label: "@listen", kind: 14 },
  { label: "@type", kind: 14 },
]);

const hover = await connection.sendRequest(HoverRequest.type, {
  textDocument: { uri },
  position: { line: 0, character: 3 },
});
assert.equal(hover, null);

const fixed = "listener Gate(conn) {\n  if conn.ip == '10.0.0.1' then\n  drop\n  end\n}\n";
await connection.sendNotification(DidChangeTextDocumentNotification.type, {
  textDocument: { uri, version: 2 },
  contentChanges: [{ text: fixed }],
});
const changed = await nextDiagnostics();
assert.deepEqual(changed, { uri, diagnostics: [] });

// `conn.port` is a number and 22 is text: the rule never matches.
const neverMatches = "listener Gate(conn) {\n  if conn.port == 22 then\n  drop\n  end\n}\n";
await connection.sendNotification(DidChangeTextDocumentNotification.type, {
  textDocument: { uri, version: 3 },
  contentChanges: [{ text: neverMatches }],
});
const warned = await nextDiagnostics();
assert.equal(warned.uri, uri);
assert.equal(warned.diagnostics.length, 1);
const { message, ...warning } = warned.diagnostics[0];
assert.deepEqual(warning, {
  range: { start: { line: 1, character: 5 }, end: { line: 1, character: 20 } },
  severity: 2,
  code: "number-vs-text",
  source: "qel",
});
assert.match(message, /never holds/);

// The client counts columns in UTF-16 code units, as JavaScript strings do:
// "€" is one and "😀" two, though they take three and four bytes.
const nonAscii = "listener Gate(conn) {\n  // déjà vu 😀\n  x = '€😀' accept !\n}\n";
await connection.sendNotification(DidChangeTextDocumentNotification.type, {
  textDocument: { uri, version: 4 },
  contentChanges: [{ text: nonAscii }],
});
const wide = await nextDiagnostics();
const bang = nonAscii.split("\n")[2].indexOf("!");
assert.equal(bang, 19);
assert.deepEqual(wide, {
  uri,
  diagnostics: [
    {
      range: { start: { line: 2, character: bang }, end: { line: 2, character: bang + 1 } },
      severity: 1,
      message: "unexpected token in expression: !",
    },
  ],
});

await assert.rejects(
  connection.sendRequest("textDocument/definition", {
    textDocument: { uri },
    position: { line: 0, character: 0 },
  }),
  (error) => {
    assert.equal(error.code, -32601);
    assert.equal(error.message, "Method not found: textDocument/definition");
    return true;
  },
);

// The input stays open: exit alone ends the server.
const exited = new Promise((resolve) => server.on("exit", resolve));
assert.equal(await connection.sendRequest(ShutdownRequest.type), null);
await connection.sendNotification(ExitNotification.type);
const code = await exited;
assert.equal(code, 0);
clearTimeout(timer);
connection.dispose();
console.log("qel lsp: editor session ok");
