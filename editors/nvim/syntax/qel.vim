" Vim syntax file
" Language: qel policies (*.qel)
" The categories of the VS Code grammar (editors/vscode/syntaxes), with words
" as the lexer reads them: ASCII letters, digits and _ only, so `iffy` is a
" name and `if` in it is not. Items that start at the same place go to the one
" defined last, keywords before all of them.
if exists('b:current_syntax')
  finish
endif
let s:cpo_save = &cpo
set cpo&vim

syntax case match
syntax iskeyword 48-57,65-90,95,97-122
syntax sync fromstart

" A byte no token starts with; everything below takes precedence.
syntax match qelError /[^ \t\r\n]/
" Names, punctuation and operators, longest first as the lexer takes them.
syntax match qelName /\h\w*/
syntax match qelDelimiter /[(){}\[\].]/
syntax match qelOperator /[<>=!]=\|[<>]\|[-+*\/%]=\|++\|--\|[-+*\/%=]/
syntax match qelNumber /\d\+\%(\.\d\+\)\=/
syntax match qelDirective /@\h\w*/
" No escapes; both run over lines until their closing quote.
syntax region qelString start=/'/ end=/'/
syntax region qelString start=/"/ end=/"/
syntax match qelComment /\/\/.*/ contains=qelTodo
syntax keyword qelTodo TODO FIXME XXX contained

syntax keyword qelConditional if then else end
syntax keyword qelDecision accept drop
syntax keyword qelLogical and or not
syntax keyword qelList append remove
syntax keyword qelNew new
syntax keyword qelDeclaration listener global
syntax keyword qelBoolean true false
syntax keyword qelNull null nil empty
syntax keyword qelReserved return fn for while break as goto
syntax keyword qelStorageClass public protected private local final ptr
syntax keyword qelType int float string bool
syntax keyword qelConn conn

syntax match qelListenerName /\%(\<listener\s\+\)\@<=\h\w*/
syntax match qelTypeName /\%(\<new\s\+\)\@<=\h\w*/
syntax match qelConnField
  \ /\%(\<conn\s*\.\s*\)\@<=\%(type\|protocol\|ip\|port\|country\|hostname\|timestamp\|payload\)\>/
" `in` is a name to the lexer and the membership operator after a complete
" operand (not a reserved word) when an operand follows it (a value, a name,
" `(` or `not`), unless the name after it is assigned or appended to (`x in
" y = 1`). Within one line only.
let s:reserved = 'if\|then\|else\|end\|and\|or\|not\|accept\|drop\|append\|remove\|new\|return'
  \ . '\|fn\|for\|while\|break\|as\|goto\|listener\|global\|public\|protected\|private'
  \ . '\|local\|final\|int\|float\|string\|bool\|ptr\|null\|nil\|empty'
execute 'syntax match qelMembership /'
  \ . '\%(\w\s\+\|[''")]\s*\)\@<=\%(\<\%(' . s:reserved . '\)\s\+\)\@<!\<in\>'
  \ . '\%(\s*\%([''"0-9(]\|\%(new\|true\|false\|not\)\>'
  \ . '\|\%(\%(' . s:reserved . '\)\>\)\@!\%(\h\w*\)\@>'
  \ . '\%(\s*\%(=\%(=\)\@!\|\%(append\|remove\)\>\)\)\@!\)\)\@=/'
unlet s:reserved

highlight default link qelError Error
highlight default link qelOperator Operator
highlight default link qelNumber Number
highlight default link qelDirective PreProc
highlight default link qelString String
highlight default link qelComment Comment
highlight default link qelTodo Todo
highlight default link qelConditional Conditional
highlight default link qelDecision Statement
highlight default link qelLogical Operator
highlight default link qelList Statement
highlight default link qelNew Operator
highlight default link qelDeclaration Keyword
highlight default link qelBoolean Boolean
highlight default link qelNull Constant
highlight default link qelReserved Keyword
highlight default link qelStorageClass StorageClass
highlight default link qelType Type
highlight default link qelConn Special
highlight default link qelListenerName Function
highlight default link qelTypeName Type
highlight default link qelConnField Identifier
highlight default link qelMembership Operator

let b:current_syntax = 'qel'
let &cpo = s:cpo_save
unlet s:cpo_save
