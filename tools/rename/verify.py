"""Check that a rename left every literal and #include line byte for byte: verify.py REV FILE..."""
import subprocess, sys, os
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cxxtok import tokens
rev = sys.argv[1]
bad = 0
for p in sys.argv[2:]:
    if not p.endswith(('.h', '.cpp', '.hpp', '.cc')):
        continue
    try:
        old = subprocess.run(['git', 'show', f'{rev}:{p}'], capture_output=True, check=True).stdout.decode('utf-8', 'surrogateescape')
    except subprocess.CalledProcessError:
        continue
    new = open(p, encoding='utf-8', errors='surrogateescape').read()
    lit = lambda t: [t[s:e] for k, s, e in tokens(t) if k in ('str', 'chr', 'inc')]
    a, b = lit(old), lit(new)
    if a != b:
        bad += 1
        for x, y in zip(a, b):
            if x != y:
                print(p, repr(x)[:80], '->', repr(y)[:80]); break
print(f'{bad} files with a changed literal', file=sys.stderr)
