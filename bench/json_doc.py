"""Writes the benchmark document of bench/json.sh: a compact JSON array of
records, about 50 MB, the same bytes on every run (fixed seed).

Usage: python3 json_doc.py OUT [MEGABYTES]
"""
import json
import random
import sys

WORDS = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta",
         "iota", "kappa", "lambda", "mu", "café", "naïve", "Zürich", "東京",
         "data", "line\nbreak", "tab\there", "quote\"d", "back\\slash", "path/to"]


def record(rng, i):
    return {
        "id": i,
        "uuid": "%08x-%04x-%04x" % (rng.getrandbits(32), rng.getrandbits(16), rng.getrandbits(16)),
        "name": " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4))),
        "active": rng.random() < 0.5,
        "score": round(rng.uniform(-1000, 1000), rng.randint(0, 6)),
        "ratio": rng.random() * 10 ** rng.randint(-12, 12),
        "count": rng.randint(-2**40, 2**40),
        "parent": None if rng.random() < 0.3 else rng.randint(0, i + 1),
        "tags": [rng.choice(WORDS) for _ in range(rng.randint(0, 5))],
        "matrix": [[rng.randint(0, 99) for _ in range(3)] for _ in range(rng.randint(0, 3))],
        "meta": {
            "created": "2024-%02d-%02dT%02d:%02d:00Z" % (rng.randint(1, 12), rng.randint(1, 28),
                                                        rng.randint(0, 23), rng.randint(0, 59)),
            "flags": {},
            "notes": [] if rng.random() < 0.5 else [{"by": rng.choice(WORDS), "text": rng.choice(WORDS) * rng.randint(1, 20)}],
        },
    }


def main():
    out = sys.argv[1]
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    rng = random.Random(20240601)
    target = megabytes * 1000 * 1000
    size = 0
    i = 0
    with open(out, "w", encoding="utf-8") as f:
        f.write("[")
        while size < target:
            text = json.dumps(record(rng, i), ensure_ascii=(i % 7 == 0), separators=(",", ":"))
            if i:
                f.write(",")
            f.write(text)
            size += len(text.encode("utf-8")) + 1
            i += 1
        f.write("]\n")


main()
