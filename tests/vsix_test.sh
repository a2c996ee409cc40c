#!/usr/bin/env bash
# Packs the VS Code extension with scripts/vsix and checks the .vsix: it holds
# the manifest, the code, the client library it loads, and every file the
# manifest names (grammar, language configuration), with the grammar's scope
# the one the manifest declares; the packaging tool itself stays out.
# Usage: vsix_test.sh SOURCE_DIR
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

vsix=$("$src/scripts/vsix" "$tmp/qel.vsix" 2>"$tmp/log") || { cat "$tmp/log" >&2; exit 1; }
[ "$vsix" = "$tmp/qel.vsix" ] || { echo "vsix: printed '$vsix', not $tmp/qel.vsix" >&2; exit 1; }
unzip -Z1 "$vsix" >"$tmp/files"

status=0
for f in extension/package.json extension/extension.js \
  extension/node_modules/vscode-languageclient/package.json; do
  grep -qxF "$f" "$tmp/files" || { echo "vsix: $f missing" >&2; status=1; }
done
if grep -q '^extension/node_modules/@vscode/vsce' "$tmp/files"; then
  echo "vsix: holds the packaging tool" >&2
  status=1
fi

unzip -p "$vsix" extension/package.json >"$tmp/package.json"
node - "$tmp" <<'EOF' || status=1
const fs = require("node:fs");
const path = require("node:path");
const dir = process.argv[2];
const files = new Set(fs.readFileSync(path.join(dir, "files"), "utf8").split("\n"));
const manifest = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8"));
const packed = (p) => path.posix.join("extension", p);
const problems = [];
const [language] = manifest.contributes.languages;
const [grammar] = manifest.contributes.grammars ?? [];
if (!language.configuration || !files.has(packed(language.configuration))) {
  problems.push(`language configuration ${language.configuration} not packed`);
}
if (!grammar || grammar.language !== language.id || !files.has(packed(grammar.path))) {
  problems.push(`grammar ${JSON.stringify(grammar)} not packed for ${language.id}`);
} else {
  const { execFileSync } = require("node:child_process");
  const text = execFileSync("unzip", ["-p", path.join(dir, "qel.vsix"), packed(grammar.path)]);
  const { scopeName } = JSON.parse(text);
  if (scopeName !== grammar.scopeName) {
    problems.push(`grammar scope ${scopeName}, not ${grammar.scopeName}`);
  }
}
for (const p of problems) console.error(`vsix: ${p}`);
process.exit(problems.length ? 1 : 0);
EOF
[ "$status" -eq 0 ] && echo "vsix: $(wc -l <"$tmp/files") files; grammar and configuration ok"
exit "$status"
