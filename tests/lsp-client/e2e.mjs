// Drives `qel lsp` through vscode-languageserver-protocol, the library VS Code's
// own language client is built on: initialize declaring diagnostics support
// (as VS Code does), open a document with an error, receive its diagnostic,
// complete after "conn.", hover, fix the document and receive empty
// diagnostics, then change it to one with a rule that never holds and receive
// the checker's error; change it to one with non-ASCII text before an error and receive
// the error in UTF-16 columns (the client offers no other encoding); have an
// unknown request refused; shut down and exit, the input left open, and see
// the server end with status 0.
//
// Then two sessions of an editor that declares every feature the server has
// (completion, hover, symbols, definition, references, rename, formatting,
// semantic tokens), one counting columns in UTF-16 code units and one in
// UTF-8 bytes, over a document with non-ASCII text: completion in each
// context, hover, symbols, definition, references, rename applied to the
// text, formatting applied to the text, semantic tokens read back from the
// text, close, shutdown and exit. Usage: node e2e.mjs /path/to/qel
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
  DocumentSymbolRequest,
  DefinitionRequest,
  ReferencesRequest,
  PrepareRenameRequest,
  RenameRequest,
  DocumentFormattingRequest,
  SemanticTokensRequest,
  DidOpenTextDocumentNotification,
  DidChangeTextDocumentNotification,
  DidCloseTextDocumentNotification,
  PublishDiagnosticsNotification,
} from "vscode-languageserver-protocol/node.js";

const qel = process.argv[2];
const servers = [];
const timer = setTimeout(() => {
  console.error("timed out");
  for (const s of servers) s.kill();
  process.exit(1);
}, 40000);

// A server, a connection to it, and the diagnostics it publishes, in order.
function startSession() {
  const server = spawn(qel, ["lsp"], { stdio: ["pipe", "pipe", "inherit"] });
  servers.push(server);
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
  connection.listen();
  return { server, connection, nextDiagnostics };
}

// Shuts the session down and exits, its input left open: exit alone ends it.
async function endSession({ server, connection }) {
  const exited = new Promise((resolve) => server.on("exit", resolve));
  assert.equal(await connection.sendRequest(ShutdownRequest.type), null);
  await connection.sendNotification(ExitNotification.type);
  assert.equal(await exited, 0);
  connection.dispose();
}

const { server, connection, nextDiagnostics } = startSession();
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
  message: "expected `then` after the condition, found `drop`",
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
// A rule that can never hold is an error, as `qel check` says.
assert.deepEqual(warning, {
  range: { start: { line: 1, character: 5 }, end: { line: 1, character: 20 } },
  severity: 1,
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
      message: "expected a value, a name or `new`, found `!`",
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

await endSession({ server, connection });

await editorSession("utf-16");
await editorSession("utf-8");
clearTimeout(timer);
console.log("qel lsp: editor sessions ok");

// ---------------------------------------------------------------------------
// An editor that declares every feature.

// Columns of a text in the session's units: UTF-16 code units (as JavaScript
// strings count) or UTF-8 bytes.
function columns(encoding) {
  const units = (piece) => (encoding === "utf-8" ? Buffer.byteLength(piece) : piece.length);
  // The index in `line` (a JavaScript string) of `character` units.
  const index = (line, character) => {
    if (encoding !== "utf-8") return character;
    return Buffer.from(line).subarray(0, character).toString().length;
  };
  return { units, index };
}

// `text` with `edits` (TextEdits in the session's units) applied.
function applyEdits(text, edits, encoding) {
  const { index } = columns(encoding);
  const offset = ({ line, character }) => {
    const lines = text.split("\n");
    let at = 0;
    for (let l = 0; l < line; l++) at += lines[l].length + 1;
    return at + index(lines[line] ?? "", character);
  };
  const sorted = [...edits].sort((a, b) => offset(b.range.start) - offset(a.range.start));
  for (const edit of sorted) {
    const [start, end] = [offset(edit.range.start), offset(edit.range.end)];
    text = text.slice(0, start) + edit.newText + text.slice(end);
  }
  return text;
}

async function editorSession(encoding) {
  const { units } = columns(encoding);
  const session = startSession();
  const { connection, nextDiagnostics } = session;
  const init = await connection.sendRequest(InitializeRequest.type, {
    processId: process.pid,
    rootUri: null,
    capabilities: {
      general: { positionEncodings: encoding === "utf-8" ? ["utf-8", "utf-16"] : ["utf-16"] },
      textDocument: {
        publishDiagnostics: {},
        completion: { completionItem: { snippetSupport: true } },
        hover: { contentFormat: ["markdown", "plaintext"] },
        documentSymbol: { hierarchicalDocumentSymbolSupport: true },
        definition: {},
        references: {},
        rename: { prepareSupport: true },
        formatting: {},
        semanticTokens: {
          requests: { full: true },
          tokenTypes: [],
          tokenModifiers: [],
          formats: ["relative"],
        },
      },
      workspace: { workspaceEdit: { documentChanges: true } },
    },
  });
  const caps = init.capabilities;
  assert.equal(caps.positionEncoding, encoding === "utf-8" ? "utf-8" : undefined);
  assert.deepEqual(caps.completionProvider, { triggerCharacters: ["."] });
  assert.equal(caps.hoverProvider, true);
  assert.equal(caps.documentSymbolProvider, true);
  assert.equal(caps.definitionProvider, true);
  assert.equal(caps.referencesProvider, true);
  assert.deepEqual(caps.renameProvider, { prepareProvider: true });
  assert.equal(caps.documentFormattingProvider, true);
  const legend = caps.semanticTokensProvider.legend;
  assert.equal(caps.semanticTokensProvider.full, true);

  // Non-ASCII text before the words every request points at.
  const text = [
    "@listen 2222 // pórt",
    "global office = '10.20.0.0/16' // 😀",
    "listener Gate(conn) {",
    "  é = '€😀' x = conn.port",
    "  if conn.ip in office then drop end",
    "  if   x == 22 then accept end",
    "}",
    "",
  ].join("\n");
  const lines = text.split("\n");
  // The position of the `nth` occurrence of `word` on line `line`, plus `more` characters.
  const at = (line, word, more = 0, nth = 1) => {
    let i = -1;
    for (let k = 0; k < nth; k++) i = lines[line].indexOf(word, i + 1);
    assert.ok(i >= 0, `${word} on line ${line}`);
    return { line, character: units(lines[line].slice(0, i)) + more };
  };
  const doc = { uri };
  await connection.sendNotification(DidOpenTextDocumentNotification.type, {
    textDocument: { uri, languageId: "qel", version: 1, text },
  });
  // "é" lexes as bytes that are no token: the parse error sits on it.
  const opened = await nextDiagnostics();
  assert.equal(opened.diagnostics.length, 1);
  assert.deepEqual(opened.diagnostics[0].range.start, at(3, "é"));

  const labels = async (position) =>
    (await connection.sendRequest(CompletionRequest.type, { textDocument: doc, position })).map(
      (item) => item.label,
    );
  // Between declarations, after "conn.", where a value goes, after one, and
  // where a statement starts (as a snippet, for a client that takes them).
  assert.deepEqual(await labels({ line: 7, character: 0 }), [
    "listener",
    "global",
    "@listen",
    "@type",
    "@proxy",
    "@reuseport",
    "@log",
    "@metrics",
    "@upstream",
    "@upstream_proxy",
    "@connect_timeout",
    "@idle_timeout",
    "@drain_timeout",
    "@max_connections",
    "@default",
  ]);
  assert.deepEqual(await labels(at(4, "ip")), [
    "type",
    "protocol",
    "ip",
    "port",
    "country",
    "hostname",
    "timestamp",
    "payload",
  ]);
  assert.deepEqual(await labels(at(4, "office")), [
    "office",
    "x",
    "conn",
    "true",
    "false",
    "new List()",
    "not",
  ]);
  assert.deepEqual((await labels(at(5, "x", 2))).slice(0, 3), ["==", "!=", "<"]);
  assert.deepEqual((await labels(at(5, "if"))).slice(0, 5), [
    "if",
    "accept",
    "drop",
    "append",
    "remove",
  ]);
  const [snippet] = await connection.sendRequest(CompletionRequest.type, {
    textDocument: doc,
    position: at(5, "if"),
  });
  assert.equal(snippet.insertTextFormat, 2);

  const hover = await connection.sendRequest(HoverRequest.type, {
    textDocument: doc,
    position: at(3, "port", 1),
  });
  assert.equal(hover.contents.kind, "markdown");
  assert.match(hover.contents.value, /^\*\*conn\.port\*\* \(number\)/);
  assert.deepEqual(hover.range, { start: at(3, "port"), end: at(3, "port", 4) });

  const symbols = await connection.sendRequest(DocumentSymbolRequest.type, { textDocument: doc });
  assert.deepEqual(
    symbols.map((s) => [s.name, s.kind, (s.children ?? []).map((c) => c.name)]),
    [["@listen", 7, []], ["office", 14, []], ["Gate", 12, ["x"]]],
  );
  assert.deepEqual(symbols[2].selectionRange, { start: at(2, "Gate"), end: at(2, "Gate", 4) });

  const definition = await connection.sendRequest(DefinitionRequest.type, {
    textDocument: doc,
    position: at(5, "x"),
  });
  assert.deepEqual(definition, { uri, range: { start: at(3, "x"), end: at(3, "x", 1) } });
  const references = await connection.sendRequest(ReferencesRequest.type, {
    textDocument: doc,
    position: at(4, "office"),
    context: { includeDeclaration: true },
  });
  assert.deepEqual(references.map((r) => r.range.start), [at(1, "office"), at(4, "office")]);

  const x = { textDocument: doc, position: at(5, "x") };
  const prepared = await connection.sendRequest(PrepareRenameRequest.type, x);
  assert.deepEqual(prepared, {
    range: { start: at(5, "x"), end: at(5, "x", 1) },
    placeholder: "x",
  });
  const renamed = await connection.sendRequest(RenameRequest.type, { ...x, newName: "peerPort" });
  assert.deepEqual(renamed.documentChanges[0].textDocument, { uri, version: 1 });
  assert.equal(
    applyEdits(text, renamed.documentChanges[0].edits, encoding),
    text.replace(" x = conn", " peerPort = conn").replace("if   x ==", "if   peerPort =="),
  );
  await assert.rejects(
    connection.sendRequest(RenameRequest.type, { ...x, newName: "drop" }),
    (error) => error.code === -32602 && /reserved word/.test(error.message),
  );

  // A document that does not parse is not formatted; once it parses, it is.
  const formatting = { textDocument: doc, options: { tabSize: 2, insertSpaces: true } };
  assert.equal(await connection.sendRequest(DocumentFormattingRequest.type, formatting), null);
  const fixed = text.replace("é = ", "e = ");
  await connection.sendNotification(DidChangeTextDocumentNotification.type, {
    textDocument: { uri, version: 2 },
    contentChanges: [{ text: fixed }],
  });
  assert.deepEqual((await nextDiagnostics()).diagnostics, []);
  const edits = await connection.sendRequest(DocumentFormattingRequest.type, formatting);
  assert.equal(edits.length, 1);
  const formatted = applyEdits(fixed, edits, encoding);
  assert.equal(formatted, fixed.replace("if   x", "if x"));

  // Semantic tokens, read back from the text in the session's units.
  const tokens = await connection.sendRequest(SemanticTokensRequest.type, { textDocument: doc });
  const { index } = columns(encoding);
  const read = [];
  let line = 0;
  let character = 0;
  for (let i = 0; i < tokens.data.length; i += 5) {
    const [deltaLine, deltaStart, length, type] = tokens.data.slice(i, i + 5);
    character = deltaLine ? deltaStart : character + deltaStart;
    line += deltaLine;
    const fixedLines = fixed.split("\n");
    const from = index(fixedLines[line], character);
    const to = index(fixedLines[line], character + length);
    read.push(`${fixedLines[line].slice(from, to)}:${legend.tokenTypes[type]}`);
  }
  assert.deepEqual(read, [
    "@listen:macro",
    "office:variable",
    "'10.20.0.0/16':regexp",
    "Gate:function",
    "conn:parameter",
    "e:variable",
    "x:variable",
    "conn:parameter",
    "port:property",
    "conn:parameter",
    "ip:property",
    "in:operator",
    "office:variable",
    "x:variable",
  ]);

  await connection.sendNotification(DidCloseTextDocumentNotification.type, { textDocument: doc });
  assert.deepEqual(await nextDiagnostics(), { uri, diagnostics: [] });
  await endSession(session);
}
