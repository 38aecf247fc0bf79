"""List places where a renamed name used unqualified may now mean a local of the same name.

hazards.py ROOT: for each function body in the (not yet renamed) tree, report an unqualified
use of an old name N whose new name n is declared in the same body or its parameters."""
import os, sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cxxtok import code_tokens
from scan import source_files
import rename as R

root = sys.argv[1]
m = R.load_map()
new_of = {e.old: e.new for e in m.values() if e.kind != 'keep'}
news = set(new_of.values())
KW = R.CXX_KEYWORDS
ren = R.Renamer(m, R.load_third())
for p in source_files(root, ['src', 'kelvo', 'cmd', 'tests', 'bench', 'tools']):
    t = open(p, encoding='utf-8', errors='surrogateescape').read()
    ts = code_tokens(t)
    n = len(ts)
    visible = ren._visible_types(p) | (ren.local_types(ts) & set(m))
    # find function bodies: ')' [qualifiers] '{'
    i = 0
    while i < n:
        if ts[i][1] == '{':
            j = i - 1
            while j >= 0 and ts[j][1] in ('const', 'noexcept', 'override', 'final', 'mutable', '&', '&&'):
                j -= 1
            if j >= 0 and ts[j][1] == ')':
                # parameter list start
                d = 0; k = j
                while k >= 0:
                    if ts[k][1] == ')': d += 1
                    elif ts[k][1] == '(':
                        d -= 1
                        if d == 0: break
                    k -= 1
                # body end
                d = 0; e = i
                while e < n:
                    if ts[e][1] == '{': d += 1
                    elif ts[e][1] == '}':
                        d -= 1
                        if d == 0: break
                    e += 1
                declared = set()
                for q in range(k, e):
                    v = ts[q][1]
                    if v in news and ts[q][0] == 'id' and q > 0 and q + 1 < n:
                        pv = ts[q - 1]
                        if ((pv[0] == 'id' and pv[1] not in KW) or pv[1] in ('*', '&', '&&', '>', 'auto', 'int', 'bool', 'double')) and ts[q + 1][1] in (',', ')', '=', ';', '{', '(', '[', ':'):
                            declared.add(v)
                if declared:
                    for q in range(i, e):
                        v = ts[q][1]
                        if v in new_of and new_of[v] in declared and ts[q - 1][1] not in ('.', '->', '::') and ts[q + 1][1] != '::' and ren.decide(ts, q, visible):
                            line = t.count('\n', 0, ts[q][2]) + 1
                            print(f'{os.path.relpath(p, root)}:{line}: {v} -> {new_of[v]} (a local {new_of[v]} is declared here)')
                i += 1
                continue
        i += 1
