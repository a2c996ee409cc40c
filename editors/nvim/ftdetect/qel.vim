" qel policies are *.qel files.
autocmd BufRead,BufNewFile *.qel setfiletype qel
