#!/usr/bin/env python3
"""Writes the kr todo benchmark corpus: a deterministic source tree of Go,
JavaScript and TypeScript files (realistic sizes, about 110 MB), with marker
comments, near-misses of every kind, node_modules and venv folders, and files
of other extensions. Usage: todo_corpus.py DIR (DIR must not exist)."""

import os
import random
import sys

rng = random.Random(20261215)

WORDS = ("user order cache item value buffer token total index config handler request response "
         "stream parser reader writer client server state event queue worker result error count").split()
CONSTS = ["TOTAL", "TOKEN", "FILE_SIZE", "IS_READY", "FINAL", "ISO_DATE", "TODO_LIST", "FIELD", "TOP",
          "FIXED", "ISSUER", "TOOLS"]


def word():
    return rng.choice(WORDS)


def name():
    return word() + word().capitalize()


def title():
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 8)))


# Marker comments, found and not; the near-misses must not be found.
def marker_line():
    m = rng.choice(["TODO", "TODO", "TODO", "FIXME", "ISSUE"])
    ind = rng.choice(["", "\t", "    ", "\t\t", "  "])
    r = rng.random()
    if r < 0.5:
        return f"{ind}//{rng.choice([' ', '', '  ', chr(9)])}{m}{rng.choice(['', ' '])}:{rng.choice([' ', '', '  '])}{title()}"
    return ind + rng.choice([
        lambda: f"// {m.lower()}: {title()}",
        lambda: f"// {m.capitalize()}: {title()}",
        lambda: f"// {m} {title()}",
        lambda: f"/* {m}: {title()} */",
        lambda: f"x := 1 // {m}: {title()}",
        lambda: f"# {m}: {title()}",
        lambda: f"/// {m}: {title()}",
        lambda: f"// {m}S: {title()}",
        lambda: f" * {m}: {title()}",
        lambda: f"const {rng.choice(CONSTS)} = \"{m}: {title()}\"",
    ])()


GO_LINES = [
    lambda: f"if err := {name()}(ctx, {word()}); err != nil {{",
    lambda: f"return nil, fmt.Errorf(\"{word()} {word()}: %w\", err)",
    lambda: f"{name()} := make(map[string]{name().capitalize()}, {rng.randint(1, 64)})",
    lambda: f"for i, {word()} := range {name()} {{",
    lambda: f"// {title()}",
    lambda: f"{word()}.{name().capitalize()} = {rng.choice(CONSTS)} + {rng.randint(0, 999)}",
    lambda: "}",
    lambda: f"func ({word()[0]} *{name().capitalize()}) {name().capitalize()}({word()} string) error {{",
    lambda: f"log.Printf(\"{title()} %d\", {word()})",
    lambda: "",
    lambda: f"var {name()} = []string{{\"{word()}\", \"{word()}\", \"{word()}\"}}",
]

JS_LINES = [
    lambda t: f"const {name()}{t} = await {name()}({word()}, {{ {word()}: {rng.randint(0, 99)} }});",
    lambda t: f"if ({word()} === {rng.choice(CONSTS)}) {{",
    lambda t: f"export function {name()}({word()}{t}, {word()}{t}) {{",
    lambda t: f"return {word()}.map(({word()}) => {word()}.{name()});",
    lambda t: f"// {title()}",
    lambda t: "}",
    lambda t: f"this.{name()} = new {name().capitalize()}({word()});",
    lambda t: f"console.log(`{title()} ${{{word()}}}`);",
    lambda t: "",
    lambda t: f"import {{ {name()}, {name()} }} from './{word()}/{word()}';",
    lambda t: f"/** {title()} */",
]


def go_line(ind):
    return ind + rng.choice(GO_LINES)()


def js_line(ind, ts):
    typ = ": " + rng.choice(["string", "number", "boolean", "Item"]) if ts else ""
    return ind + rng.choice(JS_LINES)(typ)


def source(ext):
    # File sizes: mostly a few kilobytes, some tens, a few hundreds.
    size = int(min(rng.lognormvariate(8.6, 1.0), 600_000))
    ts = ext == ".ts"
    lines, total, depth = [], 0, 0
    markers = rng.random() < 0.4
    while total < size:
        ind = "\t" * depth if ext == ".go" else "  " * depth
        if markers and rng.random() < 0.01:
            line = marker_line()
        else:
            line = go_line(ind) if ext == ".go" else js_line(ind, ts)
        depth = max(0, min(4, depth + rng.choice([-1, 0, 0, 1])))
        lines.append(line)
        total += len(line) + 1
    text = "\n".join(lines)
    r = rng.random()
    if r < 0.05:
        text = text.replace("\n", "\r\n")
    if r > 0.97:
        text += "\n// TODO: caf\xe9 " + title()  # a title that is not UTF-8 after encoding below
    if rng.random() < 0.9:
        text += "\n"
    return text.encode("latin-1")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    root = sys.argv[1]
    os.makedirs(root)
    total = files = 0
    dirs = [""]
    for i in range(700):
        parent = rng.choice(dirs)
        if parent.count("/") < 5:
            dirs.append(f"{parent}{word()}{i}/")
    for i in range(12000):
        ext = rng.choice([".go", ".go", ".js", ".ts", ".ts"])
        d = rng.choice(dirs)
        suffix = rng.choice(["", "", ".d", "_test", ".test"])
        data = source(ext)
        write(os.path.join(root, f"{d}{name()}{i}{suffix}{ext}"), data)
        total += len(data)
        files += 1
    # Files not to search: other extensions, and dependencies.
    for i in range(2500):
        ext = rng.choice([".tsx", ".jsx", ".md", ".json", ".py", ".txt", ".gots"])
        write(os.path.join(root, f"{rng.choice(dirs)}{name()}{i}{ext}"), source(".js")[:4000])
    for i in range(3000):
        sub = rng.choice(["node_modules/", "web/node_modules/", "web/app/node_modules/@scope/"])
        write(os.path.join(root, f"{sub}{word()}{i % 40}/lib/{name()}{i}.js"), source(".js"))
    for i in range(600):
        write(os.path.join(root, f"tools/venv/lib/{word()}/{name()}{i}.go"), source(".go"))
    print(f"corpus: {files} source files, {total / 1e6:.0f} MB to search, in {root}")


main()
