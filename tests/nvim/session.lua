-- A headless Neovim session with editors/nvim on the runtimepath, run by
-- run.sh on a copy of broken.qel: the buffer gets the qel file type and its
-- syntax, `qel lsp` starts for it, the parse error arrives as a diagnostic
-- and completion answers. The server's PID goes to $QEL_NVIM_PIDFILE so that
-- run.sh can check it ends once Neovim quits. Exits 0 when all holds.
local failures = {}
local function check(ok, message)
  if not ok then table.insert(failures, message) end
end

local function session()
  local buf = vim.api.nvim_get_current_buf()
  check(vim.bo[buf].filetype == "qel", "filetype is '" .. vim.bo[buf].filetype .. "', not qel")
  check(vim.b.current_syntax == "qel", "the qel syntax is not loaded")

  -- {line, column, syntax group, highlight group}, 1-based, in broken.qel.
  local syntax = {
    { 1, 1, "qelComment", "Comment" },
    { 1, 33, "qelComment", "Comment" }, -- the `then` in the comment
    { 2, 1, "qelDirective", "PreProc" },
    { 2, 9, "qelNumber", "Number" },
    { 3, 1, "qelDeclaration", "Keyword" },
    { 3, 18, "qelNew", "Operator" },
    { 3, 22, "qelTypeName", "Type" },
    { 3, 33, "qelString", "String" },
    { 5, 3, "qelString", "String" }, -- the second line of a text
    { 7, 1, "qelDeclaration", "Keyword" },
    { 7, 10, "qelListenerName", "Function" },
    { 7, 15, "qelConn", "Special" },
    { 8, 3, "qelName", "" }, -- iffy
    { 8, 15, "qelConnField", "Identifier" },
    { 9, 3, "qelName", "" }, -- `in` as a name
    { 10, 3, "qelConditional", "Conditional" },
    { 10, 11, "qelConnField", "Identifier" },
    { 10, 14, "qelMembership", "Operator" },
    { 11, 3, "qelDecision", "Statement" },
    { 13, 27, "qelMembership", "Operator" }, -- `in` before a bracket
    { 13, 39, "qelMembership", "Operator" }, -- `in` before `not`
    { 13, 42, "qelLogical", "Operator" },
  }
  for _, s in ipairs(syntax) do
    local name = vim.fn.synIDattr(vim.fn.synID(s[1], s[2], 1), "name")
    local linked = name ~= "" and vim.fn.execute("highlight " .. name):match("links to (%w+)") or ""
    check(name == s[3] and linked == s[4], ("syntax at %d:%d is %s (%s), not %s (%s)"):format(
      s[1], s[2], name, linked, s[3], s[4]))
  end

  -- The parse error, published when the document opens.
  local arrived = vim.wait(10000, function() return #vim.diagnostic.get(buf) > 0 end, 20)
  check(arrived, "no diagnostic within 10 seconds")
  if arrived then
    local diagnostics = vim.diagnostic.get(buf)
    local d = diagnostics[1]
    check(#diagnostics == 1, #diagnostics .. " diagnostics, not 1")
    check(d.lnum == 10 and d.col == 2, ("diagnostic at %d:%d, not 10:2"):format(d.lnum, d.col))
    check(d.message == "expected `then` after the condition, found `drop`", "diagnostic: " .. d.message)
    check(d.severity == vim.diagnostic.severity.ERROR, "severity " .. tostring(d.severity))
  end

  -- Completion at the start of a statement (before `in = 12`) offers the
  -- decisions; Neovim declares completion, so the list follows the place.
  local responses = vim.lsp.buf_request_sync(buf, "textDocument/completion", {
    textDocument = { uri = vim.uri_from_bufnr(buf) },
    position = { line = 8, character = 2 },
  }, 5000)
  local labels = {}
  for _, response in pairs(responses or {}) do
    local items = response.result and (response.result.items or response.result) or {}
    for _, item in ipairs(items) do labels[item.label] = true end
  end
  check(labels["accept"] and labels["drop"], "no accept and drop in " .. vim.inspect(responses))

  -- The server, for run.sh to watch.
  local servers = {}
  for _, pid in ipairs(vim.api.nvim_get_proc_children(vim.fn.getpid())) do
    local proc = vim.api.nvim_get_proc(pid)
    if proc and proc.name == "qel" then table.insert(servers, pid) end
  end
  check(#servers == 1, #servers .. " qel processes under Neovim, not 1")
  local file = assert(io.open(assert(os.getenv("QEL_NVIM_PIDFILE")), "w"))
  file:write(table.concat(servers, "\n"), "\n")
  file:close()
end

local ok, err = xpcall(session, debug.traceback)
if not ok then table.insert(failures, err) end
if #failures > 0 then
  io.stderr:write("nvim session: " .. table.concat(failures, "\nnvim session: ") .. "\n")
  vim.cmd("cquit 1")
end
io.stdout:write("nvim session: file type, syntax, diagnostic and completion ok\n")
vim.cmd("qall!")
