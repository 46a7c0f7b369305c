#!/usr/bin/env python3
"""Writes src/genapi/unicode_upper_tables.inc, the upper-case tables of unicode_upper.cpp,
from Python's Unicode database: str.upper is the full mapping (the simple mappings of
UnicodeData and the unconditional ones of SpecialCasing). The table is checked against
every code point before it is written.

    python3 scripts/unicode_upper_table.py > src/genapi/unicode_upper_tables.inc
"""
import sys

from unicode_tables import check, generated_by, mappings, name

simple, full = mappings(lambda c: chr(c).upper())

lowers = sorted(simple)
ranges = []  # (kind, first, last, delta)
i = 0
prev_last = -1
while i < len(lowers):
    c = lowers[i]
    # Alternating upper/lower pairs: c-1 upper, c lower, c+1 upper, c+2 lower, ...
    pair_end = i
    if simple[c] == c - 1 and c - 1 > prev_last:
        j = i
        while (j + 1 < len(lowers) and lowers[j + 1] == lowers[j] + 2
               and simple[lowers[j + 1]] == lowers[j + 1] - 1
               and (lowers[j] + 1) not in simple and (lowers[j] + 1) not in full):
            j += 1
        pair_end = j
    run_end = i
    delta = simple[c] - c
    while (run_end + 1 < len(lowers) and lowers[run_end + 1] == lowers[run_end] + 1
           and simple[lowers[run_end + 1]] - lowers[run_end + 1] == delta):
        run_end += 1
    if pair_end > i and pair_end - i >= run_end - i:
        ranges.append(("pairs", c - 1, lowers[pair_end], -1))
        prev_last = lowers[pair_end]
        i = pair_end + 1
    else:
        ranges.append(("run", c, lowers[run_end], delta))
        prev_last = lowers[run_end]
        i = run_end + 1



# Check the table against every code point, as the C++ lookup reads it.
def lookup(k, c):
    if k < 0:
        return c
    kind, first, last, delta = ranges[k]
    if c > last or (kind == "pairs" and (c - first) % 2 == 0):
        return c
    return c + delta


check([r[1] for r in ranges], [r[2] for r in ranges], lookup, simple, full)

out = sys.stdout
out.write("// %s\n" % generated_by("unicode_upper_table.py"))
out.write("constexpr auto kRanges = std::to_array<CaseRange>({\n")
for kind, first, last, delta in ranges:
    if kind == "pairs":
        text = "pairs(0x%04X, 0x%04X)," % (first, last)
    elif first == last:
        text = "one(0x%04X, 0x%04X)," % (first, first + delta)
    else:
        text = "run(0x%04X, 0x%04X, %d)," % (first, last, delta)
    out.write("    %-32s// %s\n" % (text, name(first if kind != "pairs" else first + 1)))
out.write("});\n\n")
out.write("constexpr auto kFullMappings = std::to_array<FullMapping>({\n")
for c in sorted(full):
    upper = "".join("\\U%08X" % ord(u) if ord(u) > 0xFFFF else
                    ("\\u%04X" % ord(u) if ord(u) > 0x7F else u) for u in full[c])
    out.write('    {0x%04X, U"%s"},  // %s\n' % (c, upper, name(c)))
out.write("});\n")
print(len(ranges), len(full), file=sys.stderr)
