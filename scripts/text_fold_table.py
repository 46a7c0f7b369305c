#!/usr/bin/env python3
"""Writes the folding tables of the prompt search, one for the server and one for the page,
from Python's Unicode database, so both sides fold text the same way:

    python3 scripts/text_fold_table.py cpp > src/core/text_fold_tables.inc
    python3 scripts/text_fold_table.py ts > web/src/logic/foldTable.ts

A code point folds to str.casefold() (full case folding: "ß" to "ss", "Σ" and "ς" to "σ"),
except that the full-width Latin letters and digits fold to their ASCII forms ("Ａ" and "ａ"
to "a", "０" to "0"). The one-to-one folds are written as ranges, each a first and last code
point, a delta and a stride (1: every code point of the range moves; 2: every other one,
beginning with the first); the folds to more than one code point as a list. The ranges are
checked against every code point before they are written.
"""
import bisect
import sys

from unicode_tables import check, generated_by, mappings, name


def folded(c):
    if 0xFF10 <= c <= 0xFF19:
        return chr(ord("0") + c - 0xFF10)
    if 0xFF21 <= c <= 0xFF3A:
        return chr(ord("a") + c - 0xFF21)
    if 0xFF41 <= c <= 0xFF5A:
        return chr(ord("a") + c - 0xFF41)
    return chr(c).casefold()


simple, full = mappings(folded)

ranges = []  # (first, last, delta, stride)
points = sorted(simple)
i = 0
while i < len(points):
    c = points[i]
    delta = simple[c] - c
    run_end = c
    while simple.get(run_end + 1, None) == run_end + 1 + delta:
        run_end += 1
    pair_end = c
    while (simple.get(pair_end + 2, None) == pair_end + 2 + delta
           and pair_end + 1 not in simple and pair_end + 1 not in full):
        pair_end += 2
    if pair_end - c > run_end - c:
        ranges.append((c, pair_end, delta, 2))
        last = pair_end
    else:
        ranges.append((c, run_end, delta, 1))
        last = run_end
    i = bisect.bisect_right(points, last)



def lookup(k, c):
    """c as the page and the server read it from range k (the last one starting at or
    before c; -1 for none)."""
    if k < 0:
        return c
    first, last, delta, stride = ranges[k]
    if c > last or (c - first) % stride != 0:
        return c
    return c + delta


check([r[0] for r in ranges], [r[1] for r in ranges], lookup, simple, full)

out = sys.stdout
header = generated_by("text_fold_table.py")
if sys.argv[1:] == ["cpp"]:
    out.write("// %s\n" % header)
    out.write("constexpr auto kFoldRanges = std::to_array<FoldRange>({\n")
    for first, last, delta, stride in ranges:
        text = "{0x%04X, 0x%04X, %d, %d}," % (first, last, delta, stride)
        out.write("    %-32s// %s\n" % (text, name(first)))
    out.write("});\n\n")
    out.write("constexpr auto kFullFolds = std::to_array<FullFold>({\n")
    for c in sorted(full):
        text = "".join("\\u%04X" % ord(u) if ord(u) > 0x7F else u for u in full[c])
        out.write('    {0x%04X, U"%s"},  // %s\n' % (c, text, name(c)))
    out.write("});\n")
elif sys.argv[1:] == ["ts"]:
    out.write("// %s\n" % header)
    out.write("// [first, last, delta, stride], sorted by first code point and not overlapping.\n")
    out.write("export const foldRanges: readonly (readonly [number, number, number, number])[] = [\n")
    for first, last, delta, stride in ranges:
        out.write("  [0x%04x, 0x%04x, %d, %d],\n" % (first, last, delta, stride))
    out.write("];\n\n")
    out.write("// The folds to more than one code point.\n")
    out.write("export const fullFolds: ReadonlyMap<number, string> = new Map([\n")
    for c in sorted(full):
        text = "".join("\\u%04x" % ord(u) if ord(u) > 0x7F else u for u in full[c])
        out.write('  [0x%04x, "%s"],\n' % (c, text))
    out.write("]);\n")
else:
    sys.exit("usage: text_fold_table.py cpp|ts")
print(len(ranges), len(full), file=sys.stderr)
