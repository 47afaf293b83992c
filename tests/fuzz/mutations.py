"""Mutations of text input files (YAML configurations, event and weight files).

Every mutation is a function (rng, data, corpus) -> bytes: `rng` is a random.Random, `data` the file to mutate,
`corpus` the seed files of the same target (for splicing lines from another file). `mutate` applies one to four
of them in a row. All randomness comes from `rng`, so a case is reproduced by its seed.
"""

import re

# Numbers that break assumptions: past int and float ranges, negative, NaN and infinities, fractions and
# non-half-integers, YAML spellings of special values.
NUMBERS = [
    b"0", b"-1", b"2", b"-2", b"1/2", b"-1/2", b"3/2", b"1/3", b"0.3", b"0.7", b"1.25", b"1e-40", b"1/1e-40",
    b"1e40/1", b"1e40", b"-1e40", b"1e308", b"1e999", b"3e9", b"-3e9", b"2147483647", b"2147483648",
    b"-2147483648", b"-2147483649", b"4294967296", b"99999999999999999999", b"1073741824", b"100", b"101",
    b"100000", b"nan", b".nan", b".inf", b"-.inf", b"inf/1", b"nan/2", b"1/0", b"0/0", b"0x10", b"1_000",
    b"+1", b"-0", b"1.", b".5", b"1e", b"1/", b"/2", b"a/2",
]

SCALARS = [b"~", b"null", b"true", b"false", b"''", b'""', b"x", b"R_X", b"R_", b"phi", b"psi", b"p", b"J", b"P",
           b"decay", b"intermediates", b"symmetrize", b"legend", b"-", b"*", b"&", b"!", b"%", b"@", b"`"]

STRUCTURES = [b"[]", b"{}", b"[x, y]", b"[[x, y]]", b"[[x, y, z]]", b"{a: 1}", b"[{J: 1, P: -1}]",
              b"{[{J: 1, P: -1}]: [phi]}", b"[1, -1]", b"[0.5, [1, 2]]", b"[[1, 2], [3]]", b"? [a, b]\n: 1",
              b"!!binary aGVsbG8=", b"!!map {}", b"!!seq []", b"&a [x]", b"*a", b"<<: *a", b"|\n  text", b">\n  text"]

INVALID_UTF8 = [b"\xff", b"\xfe", b"\xc3\x28", b"\xa0\xa1", b"\xe2\x28\xa1", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
                b"\xc0\xaf", b"\xe0\x80\xaf", b"\xf8\x88\x80\x80\x80", b"\x80", b"\xc3"]

TOKEN = re.compile(rb"[A-Za-z_][A-Za-z0-9_+\-]*")
NUMBER = re.compile(rb"(?<![A-Za-z_])-?\d+(?:\.\d+)?(?:e[+-]?\d+)?(?:/-?\d+)?")
FLOW = re.compile(rb"\[[^\[\]\n]*\]|\{[^{}\n]*\}")


def _lines(data):
    return data.split(b"\n")


def _join(lines):
    return b"\n".join(lines)


def _replace_match(rng, data, pattern, replacement):
    matches = list(pattern.finditer(data))
    if not matches:
        return data
    m = rng.choice(matches)
    return data[: m.start()] + replacement + data[m.end():]


def delete_line(rng, data, corpus):
    lines = _lines(data)
    if len(lines) > 1:
        del lines[rng.randrange(len(lines))]
    return _join(lines)


def duplicate_line(rng, data, corpus):
    lines = _lines(data)
    i = rng.randrange(len(lines))
    lines.insert(rng.randrange(len(lines) + 1), lines[i])
    return _join(lines)


def swap_lines(rng, data, corpus):
    lines = _lines(data)
    i, j = rng.randrange(len(lines)), rng.randrange(len(lines))
    lines[i], lines[j] = lines[j], lines[i]
    return _join(lines)


def splice_line(rng, data, corpus):
    """A line of another seed file, at a random place."""
    other = _lines(rng.choice(corpus))
    lines = _lines(data)
    lines.insert(rng.randrange(len(lines) + 1), rng.choice(other))
    return _join(lines)


def reindent_line(rng, data, corpus):
    lines = _lines(data)
    i = rng.randrange(len(lines))
    stripped = lines[i].lstrip(b" ")
    lines[i] = b" " * rng.choice([0, 1, 2, 3, 4, 6, 8]) + stripped
    return _join(lines)


def replace_number(rng, data, corpus):
    return _replace_match(rng, data, NUMBER, rng.choice(NUMBERS))


def replace_token(rng, data, corpus):
    """A name replaced by another name of the file (confusing particles, placeholders, keys) or an unknown one."""
    tokens = TOKEN.findall(data)
    if not tokens:
        return data
    choice = rng.random()
    if choice < 0.5:
        replacement = rng.choice(tokens)
    elif choice < 0.8:
        replacement = rng.choice(SCALARS)
    else:
        replacement = b"unknown%d" % rng.randrange(100)
    return _replace_match(rng, data, TOKEN, replacement)


def confuse_structure(rng, data, corpus):
    """A flow list or map replaced by a scalar or another structure, or a scalar by a structure."""
    if rng.random() < 0.5:
        replacement = rng.choice(SCALARS + STRUCTURES + NUMBERS)
        return _replace_match(rng, data, FLOW, replacement)
    return _replace_match(rng, data, TOKEN if rng.random() < 0.5 else NUMBER, rng.choice(STRUCTURES))


def deep_nesting(rng, data, corpus):
    depth = rng.choice([10, 100, 1000, 5000, 20000])
    if rng.random() < 0.5:
        nested = b"[" * depth + b"x" + b"]" * depth
    else:
        nested = b"{a: " * depth + b"x" + b"}" * depth
    return _replace_match(rng, data, FLOW if rng.random() < 0.5 else TOKEN, nested)


def long_string(rng, data, corpus):
    length = rng.choice([256, 4096, 100000, 1000000])
    piece = rng.choice([b"x", b"R_", b"ab", b"\xc3\xa9", b"/", b"1"])
    return _replace_match(rng, data, TOKEN, piece * (length // len(piece)))


def invalid_utf8(rng, data, corpus):
    bad = rng.choice(INVALID_UTF8)
    matches = list(TOKEN.finditer(data))
    if not matches or rng.random() < 0.2:
        at = rng.randrange(len(data) + 1)
    else:
        m = rng.choice(matches)
        at = rng.randrange(m.start(), m.end() + 1)
    return data[:at] + bad + data[at:]


def garbage(rng, data, corpus):
    """Random bytes inserted, a random stretch overwritten, the file cut short, or the whole file replaced."""
    choice = rng.random()
    noise = bytes(rng.randrange(256) for _ in range(rng.choice([1, 4, 16, 256])))
    if choice < 0.4:
        at = rng.randrange(len(data) + 1)
        return data[:at] + noise + data[at:]
    if choice < 0.7:
        at = rng.randrange(len(data) + 1)
        return data[:at] + noise + data[at + len(noise):]
    if choice < 0.9:
        return data[: rng.randrange(len(data) + 1)]
    return noise * rng.choice([1, 16])


def yaml_oddities(rng, data, corpus):
    """Anchors and aliases, tags, documents, tabs, byte-order marks, duplicate keys."""
    choice = rng.randrange(8)
    lines = _lines(data)
    i = rng.randrange(len(lines))
    if choice == 0:
        lines.insert(i, b"---")
    elif choice == 1:
        lines[i] = lines[i].replace(b"  ", b"\t", 1)
    elif choice == 2:
        return rng.choice([b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff"]) + data
    elif choice == 3:
        lines.append(b"a: &x [" + b", ".join([b"*x"] * 3) + b"]")
    elif choice == 4:
        return _replace_match(rng, data, FLOW, b"&anchor [a, b]")
    elif choice == 5:
        lines.insert(i, lines[i] if lines[i].strip() else b"Particles: {}")
    elif choice == 6:
        lines.insert(i, b"%YAML 1.2")
    else:
        # Aliases whose expansion doubles at every level.
        levels = [b"l0: &l0 [x, x]"] + [b"l%d: &l%d [*l%d, *l%d]" % (k, k, k - 1, k - 1) for k in range(1, 40)]
        lines.extend(levels)
        lines.append(rng.choice([b"Particles: *l39", b"DecayChains: {c: {decay: *l39}}", b"x: *l39"]))
    return _join(lines)


MUTATIONS = [
    delete_line, duplicate_line, swap_lines, splice_line, reindent_line, replace_number, replace_number,
    replace_token, confuse_structure, deep_nesting, long_string, invalid_utf8, garbage, yaml_oddities,
]


def mutate(rng, data, corpus):
    """One to four mutations in a row."""
    for _ in range(rng.choice([1, 1, 2, 3, 4])):
        data = rng.choice(MUTATIONS)(rng, data, corpus)
    return data
