"""Adds type-changed and deeply nested variants of fuzz targets' seeds.

    fuzz/seed_variants.py DIR     variants of every file in DIR, next to them
    fuzz/seed_variants.py --tree  fuzz/corpus/TARGET/variants/ for every target

The parts of a seed that hold a JSON document, an XML document, or lines of
"key: value" (YAML) or "key = value" (TOML, HCL, INI) (a seed may hold
several, separated by NUL bytes, each after a status byte or two) give
variants: each field in turn set to a text, a number, a truth value, null,
a list, an object, a long text and numbers at and past the edges of the
integer and float ranges; and the document, and one field of it, nested
far deeper than any reader accepts. Variants are named by their digest.

scripts/fuzz.sh makes the whole set of a target's seeds before each run,
so new seeds get theirs at once. --tree keeps an even selection of the
same set in the tree (a target's seeds are its own files in
fuzz/corpus/TARGET and what fuzz/seeds.txt names for it), so that a replay
of the corpus in the tree meets them too; run it after changing seeds.
Only the standard library is used, so that CI runs it as it is.
"""

import glob
import hashlib
import json
import os
import re
import shutil
import sys
import xml.etree.ElementTree as ET

DEPTH = 5000              # deeper than any reader's limit
LONG = "A" * 5000
MAX_PER_SEED = 400        # variants of one seed, spread over all its fields
MAX_PER_DIR = 4000
MAX_IN_TREE = 32          # variants of one target kept in the tree

JSON_VALUES = [
    "text", 12345, -1, 0.5, True, None, [], [1, "a"], {}, {"k": "v"}, LONG,
    18446744073709551615, -9223372036854775809, 9223372036854775807, 1e308, -1e308,
]
XML_TEXTS = [
    "text", "12345", "-1", "0.5", "true", "maybe", "", LONG, "99999999999999999999",
    "-9223372036854775809", "1e308", "NaN", "<nested><x>1</x></nested>",
]
YAML_VALUES = [
    "text", "12345", "-1", "0.5", "true", "null", "[]", "[1, a]", "{}", "{k: v}", LONG,
    "18446744073709551615", "-9223372036854775809", "1e308", "-.inf", ".nan",
]


def json_paths(doc, path=()):
    """Every path to a member or item, outermost first."""
    if isinstance(doc, dict):
        for k, v in doc.items():
            yield path + (k,)
            yield from json_paths(v, path + (k,))
    elif isinstance(doc, list):
        for i, v in enumerate(doc):
            yield path + (i,)
            yield from json_paths(v, path + (i,))


def json_set(doc, path, value):
    doc = json.loads(json.dumps(doc))
    at = doc
    for step in path[:-1]:
        at = at[step]
    at[path[-1]] = value
    return doc


def deep_json(depth, inner="null"):
    return "[" * depth + inner + "]" * depth


def json_variants(text):
    try:
        doc = json.loads(text)
    except (ValueError, RecursionError):
        return []
    if not isinstance(doc, (dict, list)):
        return []
    out = []
    for path in json_paths(doc):
        for value in JSON_VALUES:
            try:
                out.append(json.dumps(json_set(doc, path, value)))
            except (ValueError, OverflowError):
                pass
        marker = "\u2603nested\u2603"
        out.append(json.dumps(json_set(doc, path, marker)).replace(
            json.dumps(marker), deep_json(DEPTH)))
    out.append(deep_json(DEPTH, json.dumps(doc)))
    out.append('{"a":' * DEPTH + "1" + "}" * DEPTH)
    return out


def xml_variants(text):
    try:
        root = ET.fromstring(text)
    except (ET.ParseError, ValueError, RecursionError):
        return []
    out = []
    elements = list(root.iter())
    for n, element in enumerate(elements):
        for which in ["text"] + sorted(element.attrib):
            for value in XML_TEXTS:
                copy = ET.fromstring(text)
                target = list(copy.iter())[n]
                nested = value.startswith("<")
                if which == "text":
                    if nested:
                        target.text = None
                        target.append(ET.fromstring(value))
                    else:
                        target.text = value
                elif not nested:
                    target.attrib[which] = value
                out.append(ET.tostring(copy, encoding="unicode"))
        # The element twice: a value where a list of one stands, or the
        # other way round.
        if n > 0:
            copy = ET.fromstring(text)
            parents = {c: p for p in copy.iter() for c in p}
            target = list(copy.iter())[n]
            parents[target].append(ET.fromstring(ET.tostring(target)))
            out.append(ET.tostring(copy, encoding="unicode"))
    tag = re.sub(r"^\{[^}]*\}", "", root.tag)
    out.append("<%s>" % tag + "<n>" * DEPTH + "</n>" * DEPTH + "</%s>" % tag)
    return out


# "key: value" (YAML) and "key = value" (TOML, HCL, INI, properties) lines.
KEY_LINE = re.compile(r"^(\s*(?:-\s+)?[\w.\-\"'/^]+\s*[:=])(\s*)(\S.*)$")
ASSIGN_VALUES = [
    '"text"', "12345", "-1", "0.5", "true", "[]", '[1, "a"]', "{}", '"' + LONG + '"',
    "18446744073709551615", "-9223372036854775809", "1e308", "inf", "nan",
]


def line_variants(text):
    lines = text.split("\n")
    if not any(KEY_LINE.match(l) for l in lines):
        return []
    out = []
    for i, line in enumerate(lines):
        m = KEY_LINE.match(line)
        if not m:
            continue
        values = YAML_VALUES if m.group(1).endswith(":") else ASSIGN_VALUES
        for value in values + ["[" * DEPTH + "]" * DEPTH]:
            changed = lines[:]
            changed[i] = m.group(1) + " " + value
            out.append("\n".join(changed))
    out.append("a: " + "[" * DEPTH + "]" * DEPTH + "\n")
    out.append("- " * DEPTH + "x\n")
    out.append("a = " + "[" * DEPTH + "]" * DEPTH + "\n")
    out.append("[" + ".".join(["k"] * DEPTH) + "]\n")
    return out


def document_variants(part):
    """The variants of one NUL-separated part of a seed, as bytes."""
    for skip in (0, 1, 2):
        head, body = part[:skip], part[skip:]
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            continue
        stripped = text.lstrip()
        made = []
        if stripped.startswith(("{", "[")):
            made = json_variants(text)
        if not made and stripped.startswith("<"):
            made = xml_variants(text)
        if not made and skip == 0:
            made = line_variants(text)
        if made:
            return [head + m.encode("utf-8") for m in made]
    return []


def spread(items, most):
    """At most most of items, evenly spread, the last ones (the deep
    nestings) always among them."""
    if len(items) <= most:
        return items
    keep = items[-2:]
    rest = items[:-2]
    step = len(rest) / (most - len(keep))
    return [rest[int(i * step)] for i in range(most - len(keep))] + keep


def seed_variants(seed):
    parts = seed.split(b"\0")
    out = []
    for i, part in enumerate(parts):
        made = document_variants(part)
        out += spread([b"\0".join(parts[:i] + [v] + parts[i + 1:]) for v in made],
                      MAX_PER_SEED)
    return spread(out, MAX_PER_SEED)


def write_variants(variants, directory, most):
    written = 0
    for variant in variants:
        path = os.path.join(directory, hashlib.sha1(variant).hexdigest())
        if os.path.exists(path):
            continue
        with open(path, "wb") as f:
            f.write(variant)
        written += 1
        if written >= most:
            return


def read_seeds(paths):
    seeds = []
    for path in sorted(set(paths)):
        with open(path, "rb") as f:
            seeds.append(f.read())
    return seeds


def variants_of(seeds):
    for seed in seeds:
        yield from seed_variants(seed)


def target_seed_paths(root, target, globs):
    """The files scripts/fuzz.sh takes as the target's seeds."""
    paths = []
    own = os.path.join(root, "fuzz", "corpus", target)
    for directory, dirs, files in os.walk(own):
        dirs[:] = [d for d in dirs if not (directory == own and d == "variants")]
        paths += [os.path.join(directory, f) for f in files]
    for pattern in globs:
        for match in glob.glob(os.path.join(root, pattern), recursive=True):
            if os.path.isdir(match):
                for directory, _, files in os.walk(match):
                    paths += [os.path.join(directory, f) for f in files]
            elif os.path.isfile(match):
                paths.append(match)
    return [p for p in paths if not os.path.relpath(p, root).startswith("build" + os.sep)]


def update_tree(root):
    globs = {}
    with open(os.path.join(root, "fuzz", "seeds.txt")) as f:
        for line in f:
            words = line.split()
            if words and not words[0].startswith("#"):
                globs[words[0]] = words[1:]
    corpus = os.path.join(root, "fuzz", "corpus")
    targets = sorted(set(os.listdir(corpus)) | set(globs))
    for target in targets:
        seeds = read_seeds(target_seed_paths(root, target, globs.get(target, [])))
        # Counted first and picked on a second pass: all variants of the
        # larger seed sets at once would take hundreds of megabytes.
        count = sum(1 for _ in variants_of(seeds))
        keep = set(spread(list(range(count)), MAX_IN_TREE))
        directory = os.path.join(corpus, target, "variants")
        shutil.rmtree(directory, ignore_errors=True)
        if not keep:
            continue
        os.makedirs(directory)
        picked = (v for i, v in enumerate(variants_of(seeds)) if i in keep)
        write_variants(picked, directory, MAX_IN_TREE)


def main():
    if sys.argv[1:] == ["--tree"]:
        update_tree(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        return
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    directory = sys.argv[1]
    names = sorted(os.listdir(directory))
    seeds = read_seeds(os.path.join(directory, n) for n in names)
    write_variants(variants_of(seeds), directory, MAX_PER_DIR)


if __name__ == "__main__":
    main()
