#!/usr/bin/env python3
"""Rename the C++ tree's PascalCase functions, members, variables and parameters to lowerCamel.

  rename.py FILE...            apply map.tsv (beside this script) to the files, in place
  rename.py --check FILE...    print what would change, change nothing
  rename.py --build-map ROOT   scan ROOT's C++ tree and write map.tsv

Only code identifiers change: never string or character literals (raw strings included) or
#include lines. In comments a name changes only where it is clearly code: inside backticks,
directly followed by "(", or directly after "::", "." or "->" that follow a name. In Markdown
files only backticked spans change. Running it twice changes nothing.
See README.md.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from cxxtok import tokens, code_tokens  # noqa: E402

MAP = os.path.join(HERE, 'map.tsv')
THIRD = os.path.join(HERE, 'thirdparty.txt')

CXX_KEYWORDS = set('''
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local
throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
xor xor_eq final override import module
'''.split())
# macros of the C library and the compiler that a lower-case name would run into
C_MACROS = set('assert errno stdin stdout stderr major minor makedev unix linux NULL offsetof '
               'setjmp va_arg va_start va_end isnan isinf signbit'.split())

# qualifiers that mark a third-party name
THIRD_QUALIFIERS = {'testing', 'benchmark', 'RE2', 're2', 'icu', 'boost', 'asio', 'beast',
                    'nlohmann', 'pugi', 'std'}
VIPS_FIELDS = {'Xsize', 'Ysize', 'Bands', 'BandFmt', 'Type', 'Coding', 'Xres', 'Yres', 'Xoffset',
               'Yoffset'}
BENCH_MACROS = {'BENCHMARK', 'BENCHMARK_CAPTURE', 'BENCHMARK_TEMPLATE', 'BENCHMARK_F',
                'BENCHMARK_REGISTER_F', 'BENCHMARK_DEFINE_F', 'BENCHMARK_TEMPLATE1',
                'BENCHMARK_TEMPLATE2'}
TEST_MACROS = {'TEST', 'TEST_F', 'TEST_P', 'TYPED_TEST', 'TYPED_TEST_P', 'FRIEND_TEST',
               'INSTANTIATE_TEST_SUITE_P', 'INSTANTIATE_TEST_CASE_P', 'TYPED_TEST_SUITE',
               'TYPED_TEST_SUITE_P', 'REGISTER_TYPED_TEST_SUITE_P', 'INSTANTIATE_TYPED_TEST_SUITE_P',
               'GTEST_TEST'}

_LEAD_ACRONYM_PLURAL = re.compile(r'^([A-Z][A-Z0-9]+)s(?=$|[A-Z0-9])')
_LEAD_ACRONYM = re.compile(r'^([A-Z][A-Z0-9]*?)(?=[A-Z][a-z])')


def lower_camel(name):
    """The house form of a PascalCase name: the leading word, or the whole leading acronym,
    in lower case; the rest as it stands (DB→db, URLPath→urlPath, IDs→ids, ParseVTT→parseVTT)."""
    for word in ('FFmpeg', 'FFprobe'):
        if name.startswith(word):
            return word.lower() + name[len(word):]
    if re.fullmatch(r'[A-Z][A-Z0-9]*', name):
        return name.lower()
    m = _LEAD_ACRONYM_PLURAL.match(name)
    if m:
        return m.group(1).lower() + 's' + name[m.end():]
    m = _LEAD_ACRONYM.match(name)
    if m and len(m.group(1)) > 1:
        return m.group(1).lower() + name[m.end():]
    return name[0].lower() + name[1:]


# ---------------------------------------------------------------------------------------------
# the map

class Entry:
    __slots__ = ('old', 'new', 'kind', 'types', 'note', 'funcs')

    def __init__(self, old, new, kind, types=(), note='', funcs=()):
        self.old, self.new, self.kind, self.types, self.note = old, new, kind, tuple(types), note
        self.funcs = frozenset(funcs)


def load_map(path=MAP):
    """Name entries by old name; entries for one qualifier (old "ns::Name") under "ns::Name"."""
    entries = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            if not line.strip() or line.startswith('#'):
                continue
            parts = line.rstrip('\n').split('\t')
            while len(parts) < 6:
                parts.append('')
            old, new, kind, types, note, funcs = parts[:6]
            entries[old] = Entry(old, new, kind, [t for t in types.split(',') if t], note,
                                 [f for f in funcs.split(',') if f])
    return entries


def load_third(path=THIRD):
    out = set()
    with open(path, encoding='utf-8') as f:
        for line in f:
            if line.startswith('#'):
                continue
            out.update(line.split())
    return out


# ---------------------------------------------------------------------------------------------
# which headers a file sees (for names that are a type in some headers and a member elsewhere)

_INC_RE = re.compile(r'#\s*include\s*"([^"]+)"')


class Includes:
    def __init__(self):
        self.cache = {}

    @staticmethod
    def root_of(path):
        d = os.path.dirname(os.path.abspath(path))
        while d != '/':
            if os.path.exists(os.path.join(d, '.git')) or os.path.isdir(os.path.join(d, 'src', 'base')):
                return d
            d = os.path.dirname(d)
        return os.path.dirname(os.path.abspath(path))

    def direct(self, path, root):
        path = os.path.abspath(path)
        if path in self.cache:
            return self.cache[path]
        out = []
        try:
            text = open(path, encoding='utf-8', errors='surrogateescape').read()
        except OSError:
            self.cache[path] = out
            return out
        for m in _INC_RE.finditer(text):
            inc = m.group(1)
            for base in (os.path.dirname(path), os.path.join(root, 'src'), root,
                         os.path.join(root, 'tests'), os.path.join(root, 'bench'),
                         os.path.join(root, 'cmd', 'brindel-desktop'), os.path.join(root, 'cmd')):
                p = os.path.normpath(os.path.join(base, inc))
                if os.path.isfile(p):
                    out.append(p)
                    break
        self.cache[path] = out
        return out

    def closure(self, path):
        root = self.root_of(path)
        seen = set()
        todo = [os.path.abspath(path)]
        while todo:
            p = todo.pop()
            if p in seen:
                continue
            seen.add(p)
            todo.extend(self.direct(p, root))
        return {os.path.relpath(p, root) for p in seen}, root


# ---------------------------------------------------------------------------------------------
# applying the map

TYPE_KEYWORDS = set('auto bool char char8_t char16_t char32_t double float int long short signed '
                    'unsigned void wchar_t const volatile'.split())
DECL_FOLLOW = {';', '=', '{', ',', ')', '[', '(', ':'}


class Renamer:
    def __init__(self, entries, third):
        self.entries = entries
        self.third = third
        self.includes = Includes()
        self.vips = False
        self.re2_vars = set()
        self.namespaces_with_types = {}
        self.by_old = entries

    # -- code ----------------------------------------------------------------------------------
    def _visible_types(self, path):
        """Names of member-kind entries whose type this file can see."""
        need = [e for e in self.entries.values() if e.kind == 'member']
        if not need:
            return set()
        files, root = self.includes.closure(path)
        rel = os.path.relpath(os.path.abspath(path), root)
        files.add(rel)
        out = set()
        for e in need:
            for t in e.types:
                if t in files:
                    out.add(e.old)
                    break
        return out

    @staticmethod
    def local_types(toks):
        """Names this file itself declares as types: classes, enums, aliases, template
        parameters (also the packs: class... Args)."""
        out = set()
        n = len(toks)
        for i, (k, v, s, e) in enumerate(toks):
            if k != 'id':
                continue
            if v in ('struct', 'class', 'union', 'enum', 'typename', 'concept'):
                j = i + 1
                if j < n and toks[j][1] in ('class', 'struct'):
                    j += 1
                while j < n and toks[j][1] == '.':
                    j += 1
                if j < n and toks[j][0] == 'id' and (j + 1 >= n or toks[j + 1][1] != '::'):
                    out.add(toks[j][1])
            elif v == 'using' and i + 2 < n and toks[i + 1][0] == 'id' and toks[i + 2][1] == '=':
                out.add(toks[i + 1][1])
        return out

    def new_name(self, toks, i, visible):
        """The new name of code token i, or None to leave it."""
        v = toks[i][1]
        if i >= 2 and toks[i - 1][1] == '::':
            q = self.by_old.get(toks[i - 2][1] + '::' + v)
            if q:
                return q.new
        if v in self.by_old and self.decide(toks, i, visible):
            return self.by_old[v].new
        return None

    def decide(self, toks, i, visible):
        """Should code token i (an identifier in the map) be renamed?"""
        k, v, s, e = toks[i]
        ent = self.by_old[v]
        if ent.kind == 'keep':
            return False
        n = len(toks)

        def val(j):
            return toks[j][1] if 0 <= j < n else ''

        prev = val(i - 1)
        nxt = val(i + 1)
        if nxt == '::':
            return False  # a type or a namespace, never a value
        if i + 1 < n and toks[i + 1][0] == 'id' and nxt not in ('and', 'or', 'not', 'xor', 'bitand', 'bitor'):
            return False  # "Bytes hdr": a name followed by a name is a type
        # test and benchmark names are not code names
        if self._in_macro_args(toks, i, TEST_MACROS, 3):
            return False
        if prev == '::' and val(i - 2) in THIRD_QUALIFIERS:
            return False
        if self.vips and prev == '->' and v in VIPS_FIELDS:
            return False  # a field of libvips's VipsImage
        if v in self.third:
            if prev == '->' and self._bench_chain(toks, i - 1):
                return False
            if nxt == '(' and self._args_mention(toks, i + 1, {'re2', 'RE2'}):
                return False
            if prev in ('.', '->') and val(i - 2) in self.re2_vars:
                return False
        if v not in visible:
            if ent.kind != 'member':
                return True
            # the type is not in sight, but a qualified or templated use still reads as a type
            if prev in ('.', '->'):
                return True
            if prev == '::':
                q = val(i - 2)
                return q in ent.funcs or (q[:1].isupper() and q != v and nxt == '(')
            if prev in ('public', 'protected', 'private', 'virtual', 'struct', 'class', 'typename', 'new',
                        'const', 'volatile'):
                return False
            if prev in ('<', ',') and nxt in ('>', ',', '*', '&', '&&') and not (prev == ',' and nxt == ','):
                return False
            return True
        # a name that is also a type here: rename only where it is clearly the member/function
        if prev == '->' and (val(i - 2) == ')' or val(i - 2) in CXX_KEYWORDS) and nxt in ('<', '{', '&', '*', '&&'):
            return False  # a trailing return type: (...) -> Result<void> {
        if prev in ('.', '->'):
            return not (prev == '.' and val(i - 2) == '.')  # class... Args is a pack
        if prev == '~':
            return False
        if prev == '::':
            q = val(i - 2)
            # console::Duration(d) is a free function of console's; Stream::start() a member
            if q in ent.funcs and nxt == '(':
                return True
            return q != v and q[:1].isupper() and nxt == '('
        if nxt in DECL_FOLLOW:
            pk = toks[i - 1][0] if i > 0 else ''
            if pk == 'id' and (prev not in CXX_KEYWORDS or prev in TYPE_KEYWORDS - {'const', 'volatile'}):
                return True
            if prev in ('*', '&', '&&'):
                # "Type* Name" declares; "a * Name" would be an expression on a value anyway
                return val(i - 2) not in ('(', ',', '=', 'return', '<') or nxt in (';', '=')
            if prev == '>' and self._closes_template(toks, i - 1):
                return True
        return False

    @staticmethod
    def _in_macro_args(toks, i, macros, upto):
        # is token i one of the first `upto` arguments of a call of one of the macros?
        depth = 0
        j = i - 1
        commas = 0
        while j >= 0:
            t = toks[j][1]
            if t == ')':
                depth += 1
            elif t == '(':
                if depth == 0:
                    return j > 0 and toks[j - 1][1] in macros and commas < upto
                depth -= 1
            elif t == ',' and depth == 0:
                commas += 1
            elif t in (';', '{', '}'):
                return False
            j -= 1
        return False

    @staticmethod
    def _bench_chain(toks, arrow):
        # BENCHMARK(BM_x)->Arg(1)->Range(...): walk back over ")...(" and "->name"
        j = arrow - 1
        while j >= 0 and toks[j][1] == ')':
            d = 0
            while j >= 0:
                if toks[j][1] == ')':
                    d += 1
                elif toks[j][1] == '(':
                    d -= 1
                    if d == 0:
                        break
                j -= 1
            j -= 1
            if j < 0:
                return False
            if toks[j][1] in BENCH_MACROS:
                return True
            if toks[j][0] == 'id' and j >= 1 and toks[j - 1][1] == '->':
                j -= 2
                continue
            # a plain variable: b->Arg(...) where b is a benchmark handle
            return False
        return toks[j][0] == 'id' and toks[j][1] in ('b', 'bm', 'bench')

    @staticmethod
    def _args_mention(toks, open_paren, words):
        d = 0
        j = open_paren
        while j < len(toks):
            t = toks[j][1]
            if t == '(':
                d += 1
            elif t == ')':
                d -= 1
                if d == 0:
                    return False
            elif t in words:
                return True
            j += 1
        return False

    @staticmethod
    def _closes_template(toks, p):
        depth = 0
        j = p
        while j >= 0:
            t = toks[j][1]
            if t == '>':
                depth += 1
            elif t == '<':
                depth -= 1
                if depth == 0:
                    return j > 0 and toks[j - 1][0] == 'id' and toks[j - 1][1] != 'template'
            elif t == ')':
                d = 0
                while j >= 0:
                    if toks[j][1] == ')':
                        d += 1
                    elif toks[j][1] == '(':
                        d -= 1
                        if d == 0:
                            break
                    j -= 1
            elif t in (';', '{', '}', '(', '&&', '||'):
                return False
            j -= 1
        return False

    def rename_code(self, text, path, visible=None):
        toks = [t for t in code_tokens(text)]
        self.vips = any(k == 'inc' and 'vips/vips.h' in text[s:e] for k, v, s, e in toks)
        # variables of RE2's types: their Match/Add/Compile stay RE2's
        self.re2_vars = set()
        for j in range(len(toks) - 2):
            if toks[j][1] in ('RE2', 'Set') and (toks[j][1] == 'RE2' or (j >= 2 and toks[j - 2][1] == 'RE2')):
                q = j + 1
                while q < len(toks) and toks[q][1] in ('&', '*', 'const'):
                    q += 1
                if q < len(toks) and toks[q][0] == 'id':
                    self.re2_vars.add(toks[q][1])
        if visible is None:
            visible = self._visible_types(path) | (self.local_types(toks) & set(self.by_old))
        out = []
        last = 0
        for i, (k, v, s, e) in enumerate(toks):
            if k != 'id':
                continue
            new = self.new_name(toks, i, visible)
            if new is not None:
                out.append(text[last:s])
                out.append(new)
                last = e
        # comments
        result = []
        spans = []
        pos = 0
        text2 = ''.join(out) + text[last:]
        if text2 == text:
            text2 = text
        for kind, s, e in tokens(text2):
            if kind == 'cmt':
                spans.append((s, e))
        for s, e in spans:
            result.append(text2[pos:s])
            result.append(self.rename_prose(text2[s:e], visible, in_comment=True))
            pos = e
        result.append(text2[pos:])
        return ''.join(result)

    # -- prose (comments, Markdown) --------------------------------------------------------------
    _TICKS = re.compile(r'`([^`\n]+)`')
    _NAME = re.compile(r'[A-Za-z_][A-Za-z0-9_]*')

    def _rename_snippet(self, snippet, visible):
        # a backticked span: rename code names; names that are also types only in member form
        out = []
        last = 0
        for m in self._NAME.finditer(snippet):
            v = m.group(0)
            ent = self.by_old.get(v)
            if not ent or ent.kind == 'keep':
                continue
            s, e = m.span()
            if s > 0 and (snippet[s - 1].isalnum() or snippet[s - 1] in '_"\'/-'):
                continue
            if len(v) == 1 or snippet[e:e + 2] == '::' or snippet[e:e + 1] in ('-', '*', '"', "'"):
                continue
            before = snippet[:s]
            if ent.kind == 'member':
                q = re.search(r'([A-Za-z_][A-Za-z0-9_]*)::$', before)
                if not (before.endswith('.') or before.endswith('->') or
                        (q and q.group(1)[0].isupper() and q.group(1) != v and
                         snippet[e:e + 1] == '(')):
                    continue
            elif v in self.third and (before.endswith('testing::') or before.endswith('benchmark::')):
                continue
            out.append(snippet[last:s])
            out.append(ent.new)
            last = e
        out.append(snippet[last:])
        return ''.join(out)

    def _rename_plain(self, text, visible):
        # plain comment text: only Name( and x.Name / x->Name / X::Name
        out = []
        last = 0
        for m in self._NAME.finditer(text):
            v = m.group(0)
            ent = self.by_old.get(v)
            if not ent or ent.kind == 'keep':
                continue
            s, e = m.span()
            if s > 0 and (text[s - 1].isalnum() or text[s - 1] in '_-'):
                continue
            if len(v) == 1 or text[e:e + 2] == '::' or text[e:e + 1] in ('-', '*'):
                continue
            before = text[:s]
            after = text[e:e + 1]
            qualified = False
            for q in ('::', '->', '.'):
                if before.endswith(q) and len(before) > len(q) and (before[-len(q) - 1].isalnum() or
                                                                    before[-len(q) - 1] in '_)'):
                    qualified = True
            if ent.kind == 'member':
                ok = qualified and not before.endswith('::') or (
                    before.endswith('::') and after == '(' and
                    re.search(r'[A-Z][A-Za-z0-9_]*::$', before) is not None)
            else:
                ok = qualified or after == '('
            if not ok:
                continue
            out.append(text[last:s])
            out.append(ent.new)
            last = e
        out.append(text[last:])
        return ''.join(out)

    def rename_prose(self, text, visible, in_comment):
        out = []
        last = 0
        for m in self._TICKS.finditer(text):
            out.append(self._rename_plain(text[last:m.start()], visible) if in_comment else text[last:m.start()])
            out.append('`' + self._rename_snippet(m.group(1), visible) + '`')
            last = m.end()
        tail = text[last:]
        out.append(self._rename_plain(tail, visible) if in_comment else tail)
        return ''.join(out)

    def rename_markdown(self, text):
        out = []
        in_fence = False
        for line in text.splitlines(keepends=True):
            if line.lstrip().startswith('```'):
                in_fence = not in_fence
                out.append(line)
                continue
            if in_fence:
                out.append(line)
                continue
            out.append(self.rename_prose(line, set(), in_comment=False))
        return ''.join(out)

    def rename_file(self, path):
        with open(path, encoding='utf-8', errors='surrogateescape') as f:
            text = f.read()
        if path.endswith('.md'):
            new = self.rename_markdown(text)
        else:
            new = self.rename_code(text, path)
        return text, new


def main(argv):
    if len(argv) >= 2 and argv[0] == '--build-map':
        import buildmap
        buildmap.build(argv[1], MAP)
        return 0
    check = False
    if argv and argv[0] == '--check':
        check = True
        argv = argv[1:]
    r = Renamer(load_map(), load_third())
    changed = 0
    for path in argv:
        if not os.path.isfile(path):
            continue
        if not path.endswith(('.h', '.hpp', '.cpp', '.cc', '.inc', '.md')):
            continue
        old, new = r.rename_file(path)
        if old != new:
            changed += 1
            if check:
                import difflib
                sys.stdout.writelines(difflib.unified_diff(old.splitlines(True), new.splitlines(True),
                                                           path, path))
            else:
                with open(path, 'w', encoding='utf-8', errors='surrogateescape') as f:
                    f.write(new)
    print(f'rename.py: {changed} of {len(argv)} files {"would change" if check else "changed"}',
          file=sys.stderr)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
