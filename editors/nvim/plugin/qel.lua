-- qel policies: `qel lsp` for every buffer of the qel file type (ftdetect/qel.vim
-- gives *.qel files that type). The server is started from vim.g.qel_command,
-- or from `qel` on the PATH when it is unset.
vim.api.nvim_create_autocmd("FileType", {
  pattern = "qel",
  callback = function(args)
    local config = {
      name = "qel",
      cmd = { vim.g.qel_command or "qel", "lsp" },
      root_dir = vim.fn.getcwd(),
    }
    if vim.lsp.start then -- Neovim 0.8 and later
      vim.lsp.start(config)
    else                  -- Neovim 0.7 (Debian 12)
      local client = vim.lsp.start_client(config)
      if client then vim.lsp.buf_attach_client(args.buf, client) end
    end
  end,
})
