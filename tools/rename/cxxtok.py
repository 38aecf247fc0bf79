"""A small C++ tokenizer that keeps every byte of the source.

tokens(text) yields (kind, start, end) covering the whole text in order:
  'id'    identifier
  'num'   pp-number (digit separators included)
  'str'   string literal (raw strings and prefixes included)
  'chr'   character literal
  'cmt'   comment (// or /* */)
  'inc'   a whole #include / #import line
  'pp'    the '#' and directive word of any other preprocessor line
  'ws'    white space
  'punct' punctuation ('::' and '->' as one token, anything else one char)
"""
import re

_ID = re.compile(r'[A-Za-z_][A-Za-z0-9_]*')
_NUM = re.compile(r"\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*")
_WS = re.compile(r'[ \t\r\n\f\v]+|\\\n')
_STR_PREFIX = re.compile(r'(?:u8|u|U|L)?R?"|(?:u8|u|U|L)?\'')
_INC = re.compile(r'#[ \t]*(?:include|import|include_next)\b[^\n]*')
_PP = re.compile(r'#[ \t]*[A-Za-z_]*')


def _skip_quoted(text, i, quote):
    n = len(text)
    while i < n:
        c = text[i]
        if c == '\\':
            i += 2
            continue
        if c == quote:
            return i + 1
        if c == '\n' and quote == "'":
            # not a character literal after all (stray apostrophe): stop here
            return i
        i += 1
    return n


def tokens(text):
    i = 0
    n = len(text)
    line_start = True  # only white space since the last newline
    while i < n:
        c = text[i]
        if c in ' \t\r\n\f\v' or (c == '\\' and text.startswith('\\\n', i)):
            m = _WS.match(text, i)
            j = m.end()
            if '\n' in text[i:j]:
                line_start = True
            yield ('ws', i, j)
            i = j
            continue
        if c == '#' and line_start:
            m = _INC.match(text, i)
            if m:
                yield ('inc', i, m.end())
                i = m.end()
                line_start = False
                continue
            m = _PP.match(text, i)
            yield ('pp', i, m.end())
            i = m.end()
            line_start = False
            continue
        line_start = False
        if c == '/' and text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            yield ('cmt', i, j)
            i = j
            continue
        if c == '/' and text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            yield ('cmt', i, j)
            i = j
            continue
        m = _STR_PREFIX.match(text, i)
        if m and (c in '"\'' or c in 'uULR'):
            pre = m.group(0)
            if pre.endswith('R"'):
                # raw string: R"delim( ... )delim"
                k = m.end()
                p = text.find('(', k)
                delim = text[k:p]
                close = ')' + delim + '"'
                j = text.find(close, p + 1)
                j = n if j < 0 else j + len(close)
                yield ('str', i, j)
                i = j
                continue
            if pre.endswith('"'):
                j = _skip_quoted(text, m.end(), '"')
                yield ('str', i, j)
                i = j
                continue
            if pre.endswith("'"):
                j = _skip_quoted(text, m.end(), "'")
                yield ('chr', i, j)
                i = j
                continue
        if c.isalpha() or c == '_':
            m = _ID.match(text, i)
            yield ('id', i, m.end())
            i = m.end()
            continue
        if c.isdigit() or (c == '.' and i + 1 < n and text[i + 1].isdigit()):
            m = _NUM.match(text, i)
            yield ('num', i, m.end())
            i = m.end()
            continue
        if text.startswith('::', i) or text.startswith('->', i):
            yield ('punct', i, i + 2)
            i += 2
            continue
        yield ('punct', i, i + 1)
        i += 1


def code_tokens(text):
    """The tokens without white space and comments, as (kind, value, start, end)."""
    out = []
    for kind, s, e in tokens(text):
        if kind in ('ws', 'cmt'):
            continue
        out.append((kind, text[s:e], s, e))
    return out
