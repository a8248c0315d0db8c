#pragma once

// Tokenizers of header-like text.
//
// Narrow and destructive: each call takes the next token of *cursor, writes a 0 behind
// it and moves *cursor on. Null when no token is left or the cursor text is null.
// A token in double quotes or in <> is the text inside them (a backslash keeps the next
// character in the token); a comment in () is skipped.

// Skips white space , ; = and ends a plain token at them.
char* xoNextToken(char** cursor);
// A run of characters other than white space.
char* xoNextWord(char** cursor);
// Skips , ; and ends a plain token at them.
char* xoNextCommaToken(char** cursor);
// Skips ; and ends a plain token at it.
char* xoNextSemicolonToken(char** cursor);
// Skips white space and ','; the entry runs to the next ',' outside leading quoted,
// bracketed or parenthesised parts, which it keeps.
char* xoNextListEntry(char** cursor);
