-- qel policies: the .qel file type, and `qel lsp` for them.
vim.api.nvim_create_autocmd({ "BufRead", "BufNewFile" }, {
  pattern = "*.qel",
  callback = function() vim.bo.filetype = "qel" end,
})
vim.api.nvim_create_autocmd("FileType", {
  pattern = "qel",
  callback = function(args)
    local config = { name = "qel", cmd = { "qel", "lsp" }, root_dir = vim.fn.getcwd() }
    if vim.lsp.start then -- Neovim 0.8 and later
      vim.lsp.start(config)
    else                  -- Neovim 0.7 (Debian 12)
      vim.lsp.buf_attach_client(args.buf, vim.lsp.start_client(config))
    end
  end,
})
