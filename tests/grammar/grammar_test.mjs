// Tokenizes policies with the VS Code extension's TextMate grammar through
// vscode-textmate and vscode-oniguruma, the engine and regular expressions VS
// Code itself runs, and checks the scopes of chosen tokens: a table of tricky
// lines, then every policy in examples/. Usage: node grammar_test.mjs
import { readFileSync, readdirSync } from "node:fs";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import path from "node:path";
import textmate from "vscode-textmate";
import oniguruma from "vscode-oniguruma";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const grammarPath = path.join(root, "editors/vscode/syntaxes/qel.tmLanguage.json");

const require = createRequire(import.meta.url);
const wasm = readFileSync(require.resolve("vscode-oniguruma/release/onig.wasm"));
await oniguruma.loadWASM(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength));
const registry = new textmate.Registry({
  onigLib: Promise.resolve({
    createOnigScanner: (patterns) => new oniguruma.OnigScanner(patterns),
    createOnigString: (text) => new oniguruma.OnigString(text),
  }),
  loadGrammar: async (scopeName) =>
    scopeName === "source.qel"
      ? textmate.parseRawGrammar(readFileSync(grammarPath, "utf8"), grammarPath)
      : null,
});
const grammar = await registry.loadGrammar("source.qel");

// The tokens of a whole text, line by line as an editor feeds them, each with
// its offset in the text.
function tokenize(text) {
  const tokens = [];
  let stack = textmate.INITIAL;
  let lineStart = 0;
  for (const line of text.split("\n")) {
    const result = grammar.tokenizeLine(line, stack);
    for (const t of result.tokens) {
      const end = Math.min(t.endIndex, line.length);
      if (end > t.startIndex) {
        tokens.push({
          start: lineStart + t.startIndex,
          end: lineStart + end,
          text: line.slice(t.startIndex, end),
          scopes: t.scopes,
        });
      }
    }
    stack = result.ruleStack;
    lineStart += line.length + 1;
  }
  return tokens;
}

const failures = [];
function fail(where, message, tokens) {
  const shown = tokens.map((t) => `    ${JSON.stringify(t.text)} ${t.scopes.join(" ")}`);
  failures.push([`${where}: ${message}`, ...shown].join("\n"));
}

// The tokens that make up exactly `text` (its nth occurrence in `code`), or
// with `part`, the tokens it lies inside.
function tokensOf(code, tokens, { text, nth = 0, part = false }) {
  let at = -1;
  for (let i = 0; i <= nth; i++) at = code.indexOf(text, at + 1);
  if (at < 0) return { error: `${JSON.stringify(text)} does not occur ${nth + 1} times` };
  const end = at + text.length;
  const covering = tokens.filter((t) => t.start < end && t.end > at);
  if (!part && (covering[0].start !== at || covering[covering.length - 1].end !== end)) {
    return { error: `${JSON.stringify(text)} is not whole tokens`, covering };
  }
  return { covering };
}

// [code, text, expected scope, options]: every token of `text` carries the
// scope; `not` names a scope prefix none of them may carry.
const W = "variable.other.qel"; // a name
const cases = [
  // Comments, and what they swallow.
  ["@listen 80 // if then 'a' in s", "// if then 'a' in s", "comment.line.double-slash.qel"],
  ["@listen 80 // if then 'a' in s", "@listen", "keyword.control.directive.qel"],
  ["  // listener X(conn) {", "X(conn) {", "comment.line.double-slash.qel", { part: true }],
  ["x = a // b", "a", W, { not: "comment" }],
  ["x = a / b", "/", "keyword.operator.arithmetic.qel"],
  // Both strings, which know no escapes, may hold the other quote and //.
  ["x = 'a // \"b'", "a // \"b", "string.quoted.single.qel"],
  ["x = \"it's // if\"", "it's // if", "string.quoted.double.qel"],
  ["x = 'a\\' then", "then", "keyword.control.conditional.qel"],
  ["x = ''", "''", "string.quoted.single.qel"],
  // A string over several lines, and the code after it.
  ["global s = 'one\ntwo // not a comment\nthree'\nlistener L(conn) { }",
   "two // not a comment", "string.quoted.single.qel"],
  ["global s = \"one\nthree\"\nlistener L(conn) { }", "three", "string.quoted.double.qel"],
  ["global s = 'one\nthree'\nlistener L(conn) { }", "listener", "storage.type.listener.qel"],
  ["global s = 'one\nthree' drop", "drop", "keyword.control.decision.qel"],
  // Numbers, and digits that belong to a name.
  ["x = 10.25", "10.25", "constant.numeric.qel"],
  ["x = 7", "7", "constant.numeric.qel"],
  ["x = a12", "a12", W, { not: "constant" }],
  ["x = 12ab", "12", "constant.numeric.qel"],
  ["x = 12ab", "ab", W],
  // true/false, and keywords only as whole words (the lexer's \b).
  ["x = true", "true", "constant.language.boolean.qel"],
  ["x = false", "false", "constant.language.boolean.qel"],
  ["x = trueish", "trueish", W, { not: "constant" }],
  ["iffy = 1", "iffy", W, { not: "keyword" }],
  ["android = endless", "android", W, { not: "keyword" }],
  ["android = endless", "endless", W, { not: "keyword" }],
  ["x = _if", "_if", W, { not: "keyword" }],
  ["if conn.port > 1024 then accept else drop end", "if", "keyword.control.conditional.qel"],
  ["if conn.port > 1024 then accept else drop end", "then", "keyword.control.conditional.qel"],
  ["if conn.port > 1024 then accept else drop end", "else", "keyword.control.conditional.qel"],
  ["if conn.port > 1024 then accept else drop end", "end", "keyword.control.conditional.qel"],
  ["if conn.port > 1024 then accept else drop end", "accept", "keyword.control.decision.qel"],
  ["if conn.port > 1024 then accept else drop end", "drop", "keyword.control.decision.qel"],
  ["if conn.port > 1024 then accept else drop end", ">", "keyword.operator.comparison.qel"],
  ["if a == b and c or not d then", "and", "keyword.operator.logical.qel"],
  ["if a == b and c or not d then", "or", "keyword.operator.logical.qel"],
  ["if a == b and c or not d then", "not", "keyword.operator.logical.qel"],
  ["seen append conn.ip", "append", "keyword.operator.list.qel"],
  ["seen remove conn.ip", "remove", "keyword.operator.list.qel"],
  ["global seen = new List()", "global", "storage.modifier.global.qel"],
  ["x = nil", "nil", "constant.language.null.qel"],
  ["return x", "return", "keyword.other.reserved.qel"],
  ["x = int", "int", "storage.type.reserved.qel"],
  // Directives: any @word.
  ["@listen 8080", "@listen", "keyword.control.directive.qel"],
  ["@type edge", "@type", "keyword.control.directive.qel"],
  ["@lisen 9001", "@lisen", "keyword.control.directive.qel"],
  ["@listen 8080", "@", "punctuation.definition.directive.qel"],
  ["@ 1", "@", "invalid.illegal.character.qel"],
  // The listener, conn and its members.
  ["listener Gate(conn) {", "listener", "storage.type.listener.qel"],
  ["listener Gate(conn) {", "Gate", "entity.name.function.listener.qel"],
  ["listener Gate(conn) {", "conn", "variable.language.conn.qel"],
  ["listener Gate(conn) {", "{", "punctuation.section.block.begin.qel"],
  ["if conn.ip == '1' then", "ip", "variable.other.member.qel"],
  ["if conn.ip == '1' then", ".", "punctuation.accessor.qel"],
  ["if conn . timestamp > 1 then", "timestamp", "variable.other.member.qel"],
  ["x = conn.payload", "payload", "variable.other.member.qel"],
  ["x = conn.IP", "IP", W, { not: "variable.other.member" }],
  ["x = conn.ipv6", "ipv6", W, { not: "variable.other.member" }],
  ["x = other.ip", "ip", W, { not: "variable.other.member" }],
  ["x = connect", "connect", W, { not: "variable.language" }],
  // `in`: the operator after an operand, a name anywhere else.
  ["if conn.ip in blocked then drop end", "in", "keyword.operator.membership.qel"],
  ["if conn.port in '0-1023' then drop end", "in", "keyword.operator.membership.qel"],
  ["if conn.port in 22 then drop end", "in", "keyword.operator.membership.qel"],
  ["if 'a'in\"a\" then", "in", "keyword.operator.membership.qel"],
  ["if x in new AddressSet('f') then", "in", "keyword.operator.membership.qel"],
  ["x = new List() in s", "in", "keyword.operator.membership.qel"],
  ["if x in s == t then", "in", "keyword.operator.membership.qel"],
  ["if x in true then", "in", "keyword.operator.membership.qel"],
  ["if conn.ip in blocked then drop end", "blocked", W],
  ["in = 1", "in", W, { not: "keyword" }],
  ["if x then in = 1 end", "in", W, { not: "keyword" }],
  ["x = y in = 1", "in", W, { not: "keyword" }],
  ["x in y = 1", "in", W, { not: "keyword" }],
  ["x in seen = 1", "in", W, { not: "keyword" }],
  ["x in y append 1", "in", W, { not: "keyword" }],
  ["in append conn.ip", "in", W, { not: "keyword" }],
  ["seen append in", "in", W, { not: "keyword" }],
  ["if in in s then", "in", W, { not: "keyword" }],
  ["if in in s then", "in", "keyword.operator.membership.qel", { nth: 1 }],
  ["if x in then", "in", W, { not: "keyword" }],
  ["if x in == 1 then", "in", W, { not: "keyword" }],
  ["x = inside", "inside", W, { not: "keyword" }],
  ["x = conn.in", "in", W, { not: "keyword" }],
  // Before a bracket or `not`, which start operands, `in` is the operator.
  ["if (a) in (b) or x in not y then", "in", "keyword.operator.membership.qel"],
  ["if (a) in (b) or x in not y then", "in", "keyword.operator.membership.qel", { nth: 1 }],
  ["if (a) in (b) or x in not y then", "not", "keyword.operator.logical.qel"],
  ["if not (conn.ip in s) then", "(", "punctuation.section.parens.begin.qel"],
  ["if not (conn.ip in s) then", ")", "punctuation.section.parens.end.qel"],
  ["if not (conn.ip in s) then", "ip", "variable.other.member.qel"],
  ["if 22 < conn.port then", "port", "variable.other.member.qel"],
  // new and the type it makes.
  ["global blocked = new AddressSet('block-list.txt')", "new", "keyword.operator.new.qel"],
  ["global blocked = new AddressSet('block-list.txt')", "AddressSet", "entity.name.type.qel"],
  ["global b = new AddressSet('block-list.txt')", "block-list.txt", "string.quoted.single.qel"],
  ["global seen = new List()", "List", "entity.name.type.qel"],
  ["global seen = new List()", "(", "punctuation.section.parens.begin.qel"],
  ["x = newer", "newer", W, { not: "keyword" }],
  // Operators, longest first as the lexer takes them.
  ["if a >= b then", ">=", "keyword.operator.comparison.qel"],
  ["if a != b then", "!=", "keyword.operator.comparison.qel"],
  ["if a == b then", "==", "keyword.operator.comparison.qel"],
  ["x += 1", "+=", "keyword.operator.assignment.compound.qel"],
  ["x = y + z", "=", "keyword.operator.assignment.qel"],
  ["x = y + z", "+", "keyword.operator.arithmetic.qel"],
  ["x++", "++", "keyword.operator.increment-decrement.qel"],
  // What the lexer refuses.
  ["x = 1;", ";", "invalid.illegal.character.qel"],
  ["if !a then", "!", "invalid.illegal.character.qel"],
  ["x = a,b", ",", "invalid.illegal.character.qel"],
];

for (const [code, text, scope, options = {}] of cases) {
  const where = JSON.stringify(code);
  const tokens = tokenize(code);
  const found = tokensOf(code, tokens, { text, ...options });
  if (found.error) {
    fail(where, found.error, found.covering ?? tokens);
    continue;
  }
  if (!found.covering.every((t) => t.scopes.includes(scope))) {
    fail(where, `${JSON.stringify(text)} should be ${scope}`, found.covering);
  }
  if (options.not && found.covering.some((t) => t.scopes.some((s) => s.startsWith(options.not)))) {
    fail(where, `${JSON.stringify(text)} should not be ${options.not}`, found.covering);
  }
}

// Every example: nothing the grammar calls invalid, whole-line comments all
// comment, every listener named, every `conn.` member known and every `in`
// outside text and comments the operator (the examples use it only so).
const examplesDir = path.join(root, "examples");
const examples = readdirSync(examplesDir).filter((f) => f.endsWith(".qel"));
if (examples.length === 0) fail(examplesDir, "no examples", []);
for (const file of examples) {
  const code = readFileSync(path.join(examplesDir, file), "utf8");
  const tokens = tokenize(code);
  const has = (t, prefix) => t.scopes.some((s) => s.startsWith(prefix));
  const invalid = tokens.filter((t) => has(t, "invalid"));
  if (invalid.length) fail(file, "invalid tokens", invalid);
  const lines = code.split("\n");
  let lineStart = 0;
  for (const line of lines) {
    if (line.trimStart().startsWith("//")) {
      const from = lineStart + line.indexOf("//");
      const inLine = tokens.filter((t) => t.start >= from && t.end <= lineStart + line.length);
      if (!inLine.every((t) => has(t, "comment"))) {
        fail(`${file}: ${line}`, "not all comment", inLine);
      }
    }
    lineStart += line.length + 1;
  }
  const code_ = tokens.filter((t) => t.text.trim() && !has(t, "comment") && !has(t, "string"));
  for (const [i, t] of code_.entries()) {
    if (t.text === "listener" && !has(code_[i + 1], "entity.name.function")) {
      fail(file, "a listener without its name", [t, code_[i + 1]]);
    }
    const member = t.text === "conn" && code_[i + 1]?.text === ".";
    if (member && !has(code_[i + 2], "variable.other.member")) {
      fail(file, "a conn member not known", code_.slice(i, i + 3));
    }
    if (t.text === "in" && !has(t, "keyword.operator.membership")) {
      fail(file, "`in` not an operator", [t]);
    }
  }
}

// The language configuration's patterns, compiled as VS Code compiles them
// (JavaScript regular expressions): which lines indent the next one, which
// outdent themselves, and what a word is.
const configuration = JSON.parse(
  readFileSync(path.join(root, "editors/vscode/language-configuration.json"), "utf8"),
);
const increase = new RegExp(configuration.indentationRules.increaseIndentPattern);
const decrease = new RegExp(configuration.indentationRules.decreaseIndentPattern);
const word = new RegExp(configuration.wordPattern, "g");
// [line, indents the next, outdents itself]
const indentCases = [
  ["listener Gate(conn) {", true, false],
  ["  if conn.port >= 1024 then", true, false],
  ["  if conn.ip == '::1' then // local", true, false],
  ["  else", true, true],
  ["  else if conn.ip == '::1' then", true, true],
  ["  end", false, true],
  ["}", false, true],
  ["  if conn.ip in blocked then drop end", false, false],
  ["  if conn.port > 1024 then accept else drop", false, false],
  ["  // if this then", false, false],
  ["  x = 'then'", false, false],
  ["  x = 'a // b' then", true, false],
  ["  seen append athen", false, false],
  ["  endless = elsewhere", false, false],
];
for (const [line, indents, outdents] of indentCases) {
  const where = JSON.stringify(line);
  if (increase.test(line) !== indents) fail(where, `indents the next line: ${!indents}`, []);
  if (decrease.test(line) !== outdents) fail(where, `outdents: ${!outdents}`, []);
}
const words = "@listen 8080 conn.ip 1.5 x_1".match(word);
if (JSON.stringify(words) !== JSON.stringify(["@listen", "8080", "conn", "ip", "1.5", "x_1"])) {
  fail("wordPattern", `words ${JSON.stringify(words)}`, []);
}

if (failures.length) {
  console.error(failures.join("\n"));
  console.error(`grammar: ${failures.length} failures`);
  process.exit(1);
}
console.log(
  `grammar: ${cases.length} cases, ${examples.length} examples, ` +
    `${indentCases.length} indentation lines ok`,
);
