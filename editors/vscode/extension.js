// Starts `qel lsp` for .qel files through VS Code's standard language client.
const vscode = require("vscode");
const { LanguageClient } = require("vscode-languageclient/node");

let client;

function activate() {
  const command = vscode.workspace.getConfiguration("qel").get("path") || "qel";
  client = new LanguageClient(
    "qel",
    "qel",
    { command, args: ["lsp"] },
    { documentSelector: [{ language: "qel" }] },
  );
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
