"""Scan a C++ tree for the names it declares.

Finds type names (struct/class/union/enum/using/typedef/template parameters/concepts),
namespaces, macros, enumerators, and the names declared as functions, methods, data
members, variables and parameters. Only names that start with a capital are collected.
"""
import os
import re
from collections import defaultdict

from cxxtok import code_tokens

CAP = re.compile(r'^[A-Z][A-Za-z0-9]*$')

KEYWORDS = set('''
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local
throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
xor xor_eq final override
'''.split())

TYPE_KEYWORDS = set('auto bool char char8_t char16_t char32_t double float int long short signed '
                    'unsigned void wchar_t const volatile'.split())

# a keyword before a name that makes the name not a declaration
NOT_DECL_BEFORE = KEYWORDS - TYPE_KEYWORDS - {'final', 'override', 'mutable', 'static',
                                               'inline', 'constexpr', 'consteval', 'constinit',
                                               'virtual', 'extern', 'thread_local',
                                               'friend', 'register'}

DECL_FOLLOW = {';', '=', '{', ',', ')', '[', '(', ':'}

SOURCE_EXT = ('.h', '.hpp', '.cpp', '.cc', '.inc')


def source_files(root, dirs):
    out = []
    for d in dirs:
        base = os.path.join(root, d)
        if os.path.isfile(base):
            out.append(base)
            continue
        for dp, dn, fn in os.walk(base):
            dn[:] = sorted(x for x in dn if x not in ('node_modules', 'dist', 'build'))
            for f in sorted(fn):
                if f.endswith(SOURCE_EXT):
                    out.append(os.path.join(dp, f))
    return out


def read(path):
    with open(path, encoding='utf-8', errors='surrogateescape') as f:
        return f.read()


class Scan:
    def __init__(self):
        self.types = defaultdict(set)        # name -> files
        self.namespaces = set()
        self.macros = set()
        self.enumerators = defaultdict(set)
        self.values = defaultdict(set)       # declared as function/member/variable/parameter
        self.value_where = {}                # name -> first "file:line"
        self.all_ids = defaultdict(int)      # every identifier and how often
        self.tparams = set()
        self.constants = defaultdict(set)
        self.tparam_files = defaultdict(set)

    def file(self, path, rel):
        text = read(path)
        toks = code_tokens(text)
        n = len(toks)

        def line(i):
            return text.count('\n', 0, toks[i][2]) + 1

        def val(i):
            return toks[i][1] if 0 <= i < n else ''

        encl = []   # the innermost open bracket around each token
        local = []  # inside a function body?
        stack = []
        fn_depth = []
        for idx, (k, v, s, e) in enumerate(toks):
            encl.append(stack[-1] if stack else '')
            local.append(any(fn_depth))
            if k == 'id':
                self.all_ids[v] += 1
            elif v in ('(', '[', '{'):
                stack.append(v)
                if v == '{':
                    j = idx - 1
                    while j >= 0 and toks[j][1] in ('const', 'noexcept', 'override', 'final', 'mutable', '&', '&&'):
                        j -= 1
                    pj = toks[j][1] if j >= 0 else ''
                    fn_depth.append(pj in (')', 'else', 'do', 'try', ';', '{', '}', ':') and not (
                        j >= 1 and toks[j - 1][1] in ('struct', 'class', 'enum', 'union', 'namespace')))
                else:
                    fn_depth.append(False)
            elif v in (')', ']', '}') and stack:
                stack.pop()
                if fn_depth:
                    fn_depth.pop()

        i = 0
        while i < n:
            k, v, s, e = toks[i]
            if k == 'pp' and v.replace(' ', '').replace('\t', '') == '#define' and i + 1 < n:
                self.macros.add(toks[i + 1][1])
            if k != 'id':
                i += 1
                continue
            if v in ('struct', 'class', 'union', 'enum', 'typename', 'concept'):
                j = i + 1
                is_enum = v == 'enum'
                if val(j) in ('class', 'struct'):
                    j += 1
                while val(j) == '.':
                    j += 1  # a parameter pack: class... Args
                # attributes
                while val(j) == '[' and val(j + 1) == '[':
                    d = 0
                    while j < n:
                        if val(j) == '[':
                            d += 1
                        elif val(j) == ']':
                            d -= 1
                            if d == 0:
                                break
                        j += 1
                    j += 1
                if val(j) == 'alignas':
                    j += 1
                    d = 0
                    while j < n:
                        if val(j) == '(':
                            d += 1
                        elif val(j) == ')':
                            d -= 1
                            if d == 0:
                                break
                        j += 1
                    j += 1
                name = None
                if j < n and toks[j][0] == 'id' and val(j + 1) != '::':
                    name = val(j)
                    if v in ('typename', 'class') and val(i - 1) in ('<', ',') and self._in_template_head(toks, i):
                        self.tparams.add(name)
                        self.tparam_files[name].add(rel)
                    else:
                        self.types[name].add(rel)
                    j += 1
                if is_enum:
                    # skip to '{' unless this is only a declaration
                    while j < n and val(j) not in ('{', ';'):
                        j += 1
                    if val(j) == '{':
                        depth = 0
                        expect = True
                        while j < n:
                            t = val(j)
                            if t in ('{', '(', '['):
                                depth += 1
                                if depth == 1:
                                    expect = True
                                    j += 1
                                    continue
                            elif t in ('}', ')', ']'):
                                depth -= 1
                                if depth == 0:
                                    break
                            elif t == ',' and depth == 1:
                                expect = True
                                j += 1
                                continue
                            if depth == 1 and expect and toks[j][0] == 'id':
                                self.enumerators[t].add(rel)
                                expect = False
                            elif depth == 1:
                                expect = False
                            j += 1
                i += 1
                continue
            if v == 'namespace':
                j = i + 1
                while j < n and toks[j][0] == 'id':
                    self.namespaces.add(val(j))
                    if val(j + 1) == '::':
                        j += 2
                    else:
                        break
                i += 1
                continue
            if v == 'using' and i + 2 < n and toks[i + 1][0] == 'id' and val(i + 2) == '=':
                self.types[val(i + 1)].add(rel)
                i += 1
                continue
            if v == 'typedef':
                j = i
                depth = 0
                last = None
                while j < n and not (val(j) == ';' and depth == 0):
                    if val(j) in ('(', '{', '['):
                        depth += 1
                    elif val(j) in (')', '}', ']'):
                        depth -= 1
                    if toks[j][0] == 'id' and depth <= 1:
                        last = val(j)
                    j += 1
                if last:
                    self.types[last].add(rel)
                i = j
                continue
            # a declared value name?
            if CAP.match(v) and val(i + 1) in DECL_FOLLOW:
                p = i - 1
                # step back over a qualifier: A::B::Name
                while p >= 1 and val(p) == '::' and toks[p - 1][0] == 'id':
                    p -= 2
                if val(p) == '::':
                    p -= 1
                pk = toks[p][0] if p >= 0 else ''
                pv = val(p)
                is_decl = False
                if pk == 'id' and (pv not in KEYWORDS or pv in TYPE_KEYWORDS - {'const', 'volatile'}) and pv not in self.macros:
                    is_decl = True
                elif pv in ('>', '*', '&', '&&'):
                    is_decl = True
                if pv == '>' and not self._closes_template(toks, p):
                    is_decl = False
                if is_decl and p != i - 1 and val(i + 1) != '(':
                    # Q::Name followed by anything but '(' is a use, not a declaration
                    is_decl = False
                if is_decl and not local[i] and val(i + 1) != '(':
                    # a constant: constexpr, or const at namespace scope, or static const in a class
                    q = i - 1
                    words = set()
                    while q >= 0 and val(q) not in (';', '{', '}', ':', ')') and not (val(q) == ',' and encl[q] == encl[i]):
                        words.add(val(q))
                        q -= 1
                    if 'constexpr' in words or ('const' in words and ('static' in words or encl[i] == '')):
                        if '(' not in words and '<' not in words or 'constexpr' in words:
                            self.constants[v].add(rel)
                if is_decl:
                    self.values[v].add(rel)
                    self.value_where.setdefault(v, f'{rel}:{line(i)}')
                    if encl[i] in ('{', '') and val(i + 1) != '(':
                        # more declarators of the same statement: int A = 0, B = 1;
                        j = i + 1
                        depth = 0
                        while j < n:
                            t = val(j)
                            if t in ('(', '[', '{'):
                                depth += 1
                            elif t in (')', ']', '}'):
                                depth -= 1
                                if depth < 0:
                                    break
                            elif t == ';' and depth == 0:
                                break
                            elif (t == ',' and depth == 0 and j + 2 < n and toks[j + 1][0] == 'id'
                                  and CAP.match(val(j + 1)) and val(j + 2) in DECL_FOLLOW - {'('}):
                                self.values[val(j + 1)].add(rel)
                                self.value_where.setdefault(val(j + 1), f'{rel}:{line(j + 1)}')
                            j += 1
            i += 1

    @staticmethod
    def _in_template_head(toks, i):
        depth = 0
        j = i - 1
        while j >= 0:
            t = toks[j][1]
            if t == '>':
                depth += 1
            elif t == '<':
                if depth == 0:
                    return j > 0 and toks[j - 1][1] == 'template'
                depth -= 1
            elif t in (';', '{', '}'):
                return False
            j -= 1
        return False

    @staticmethod
    def _closes_template(toks, p):
        # does the '>' at p close a '<' (a template argument list) rather than compare?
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
                # skip a balanced (...) inside template arguments: std::function<void(int)>
                d = 0
                while j >= 0:
                    if toks[j][1] == ')':
                        d += 1
                    elif toks[j][1] == '(':
                        d -= 1
                        if d == 0:
                            break
                    j -= 1
            elif t in (';', '{', '}', '(') or t in ('&&', '||'):
                return False
            j -= 1
        return False
