"""Build map.tsv from a scan of the tree (see README.md)."""
import os

from scan import Scan, source_files
import rename as R

DIRS = ['src', 'kelvo', 'cmd', 'tests', 'bench', 'tools']

# names whose plain lower-case form is a keyword, a C macro, or otherwise unusable
OTHER_FORM = {
    'Delete': 'remove', 'ParseVTT': 'parseVTTText', 'DV': 'dvCodec', 'Default': 'isDefault', 'New': 'makeNew', 'Register': 'registerOne',
    'Union': 'unionOf', 'Export': 'exportTo', 'Or': 'orElse', 'And': 'andAlso', 'Not': 'negate',
    'Private': 'isPrivate', 'Public': 'isPublic', 'Class': 'classOf', 'Template': 'templateOf',
    'Operator': 'operatorOf', 'Return': 'returnOf', 'Continue': 'continueOn', 'Switch': 'switchTo',
    'Case': 'caseOf', 'Do': 'doIt', 'Try': 'tryOnce', 'Catch': 'catchAll', 'Throw': 'throwIt',
    'Const': 'constant', 'Static': 'isStatic', 'Auto': 'isAuto', 'Int': 'intValue',
    'Bool': 'boolValue', 'Char': 'charValue', 'Float': 'floatValue', 'Double': 'doubleValue',
    'Long': 'longValue', 'Short': 'shortValue', 'Void': 'voidOf', 'True': 'isTrue',
    'False': 'isFalse', 'This': 'self', 'Using': 'usingOf', 'Virtual': 'isVirtual',
    'Friend': 'friendOf', 'Inline': 'isInline', 'Explicit': 'isExplicit', 'Signed': 'isSigned',
    'Unsigned': 'isUnsigned', 'Goto': 'goTo', 'Enum': 'enumOf', 'Struct': 'structOf',
    'Extern': 'isExtern', 'Requires': 'needs', 'Concept': 'conceptOf', 'Import': 'importFrom',
    'Module': 'moduleOf', 'Final': 'isFinal', 'Override': 'overrideOf', 'Break': 'breakOff',
    'For': 'forOf', 'If': 'ifOf', 'Else': 'orElse', 'While': 'whileOf', 'Namespace': 'namespaceOf',
    'Typename': 'typeName', 'Typeid': 'typeId', 'Sizeof': 'sizeOf', 'Asm': 'asmOf',
    'Xor': 'xorOf', 'Mutable': 'isMutable', 'Volatile': 'isVolatile', 'Nullptr': 'nullOf',
    'Major': 'majorVersion', 'Minor': 'minorVersion', 'Linux': 'onLinux', 'Unix': 'onUnix',
    'Errno': 'errorNumber', 'Assert': 'assertThat', 'Stdin': 'standardIn', 'Stdout': 'standardOut',
    'Stderr': 'standardErr',
}


# constants whose name is also a member elsewhere: renamed only under their qualifier
QUALIFIED = {
    'jobstate::Queued': 'kQueued', 'jobstate::Running': 'kRunning', 'jobstate::Done': 'kDone',
    'jobstate::Failed': 'kFailed', 'jobstate::Cancelled': 'kCancelled',
}
CONSTANT_ALSO_MEMBER = {q.split('::')[1] for q in QUALIFIED}

KEEP = {
    'LLVMFuzzerTestOneInput': "libFuzzer's entry point",
    'POLLIN': 'a C library constant', 'POLLOUT': 'a C library constant',
    'WIFEXITED': 'a C library macro',
}


import re

_NS = re.compile(r'^namespace ([A-Za-z_][A-Za-z0-9_:]*) *\{', re.M)


def free_functions(root, files, names):
    """(name -> namespaces) for names declared as namespace-scope functions."""
    out = {}
    pat = re.compile(r'^(?:template <[^>]*> *)?(?:inline |static |constexpr )*[A-Za-z][A-Za-z0-9_:<>,* &()]*? ('
                     + '|'.join(sorted(names)) + r')\(', re.M)
    for p in files:
        text = open(p, encoding='utf-8', errors='surrogateescape').read()
        nss = [(m.start(), m.group(1).split('::')[-1]) for m in _NS.finditer(text)]
        for m in pat.finditer(text):
            ns = [n for pos, n in nss if pos < m.start()]
            if ns:
                out.setdefault(m.group(1), set()).update(ns)
    return out


def build(root, out_path):
    sc = Scan()
    files = source_files(root, DIRS)
    for p in files:
        sc.file(p, os.path.relpath(p, root))
    third = R.load_third()
    values = set(sc.values)
    # template parameters are local to their template: the renamer finds them file by file
    not_value = set(sc.types) | set(sc.enumerators)
    rows = []
    news = {}
    duals = {v for v in values if v in not_value}
    funcs = free_functions(root, files, duals) if duals else {}
    for old in sorted(values):
        if old in sc.namespaces or old in sc.macros:
            continue
        new = OTHER_FORM.get(old) or R.lower_camel(old)
        if old in sc.constants and old not in CONSTANT_ALSO_MEMBER:
            new = 'k' + old
        if new in R.CXX_KEYWORDS or new in R.C_MACROS:
            raise SystemExit(f'{old}: {new} is a keyword or a macro; give it another form')
        note = []
        if len(old) == 1:
            rows.append((old, old, 'keep', '', 'a single letter: math terms and locals (L, P, Q, DB::R/W) '
                         'sit beside lower-case locals of the same letter'))
            continue
        if old in KEEP:
            rows.append((old, old, 'keep', '', KEEP[old]))
            continue
        if old in third and old in ('SetUp', 'TearDown', 'TestBody', 'SetUpTestSuite',
                                    'TearDownTestSuite', 'SetUpTestCase', 'TearDownTestCase',
                                    'PrintTo', 'DescribeTo', 'DescribeNegationTo',
                                    'MatchAndExplain', 'OnTestStart', 'OnTestEnd'):
            rows.append((old, old, 'keep', '', 'overrides a GoogleTest name'))
            continue
        kind = 'all'
        types = []
        if old in not_value:
            kind = 'member'
            types = sorted(set(sc.types.get(old, ())) | set(sc.enumerators.get(old, ())))
            note.append('also a type or enumerator: renamed only as a member or function')
        if sc.all_ids.get(new):
            note.append(f'{new} already names something ({sc.all_ids[new]} uses)')
        if old in third:
            note.append('also a third-party name: kept where the third-party API is called')
        news.setdefault(new, []).append(old)
        rows.append((old, new, kind, ','.join(types), '; '.join(note) + f' [{sc.value_where[old]}]',
                     ','.join(sorted(funcs.get(old, ())))))
    for q, new in sorted(QUALIFIED.items()):
        rows.append((q, new, 'qualified', '', 'a constant whose name is also a member elsewhere'))
    for new, olds in news.items():
        if len(olds) > 1:
            print('two old names, one new:', new, olds)
    with open(out_path, 'w', encoding='utf-8') as f:
        f.write('# old\tnew\tkind\ttypes (files where the old name is a type)\tnote\t'
                'namespaces where a member-kind name is a free function (ns::Name( is renamed)\n')
        f.write('# kind: all = every code use; member = only as a member or function (also a type);'
                ' keep = never renamed\n')
        for r in rows:
            f.write('\t'.join(r) + '\n')
    print(f'{len(rows)} names, {sum(1 for r in rows if r[2] == "member")} also types, '
          f'{sum(1 for r in rows if r[2] == "keep")} kept')
