#!/usr/bin/python3
"""Reads a /metrics answer with the Prometheus client's own parser and checks
what that parser lets pass: every family has its help and type, names and
label names are valid, a counter's samples end in _total, no series is given
twice and every value is a finite number.

  metrics_parse.py FILE                    every sample, one JSON list a line:
                                           [name, {labels}, value]
  metrics_parse.py FILE NAME [LABEL=VALUE]... the value of the one sample of
                                           that name with those labels
Exits 1 with the reason on standard error when the text does not pass, or
when no one sample matches."""
import json
import math
import re
import sys

from prometheus_client.parser import text_string_to_metric_families

NAME = re.compile(r"^[a-zA-Z_:][a-zA-Z0-9_:]*$")
LABEL = re.compile(r"^[a-zA-Z_][a-zA-Z0-9_]*$")


def fail(why):
    print("metrics_parse: " + why, file=sys.stderr)
    sys.exit(1)


def samples(text):
    declared = {}
    for line in text.splitlines():
        parts = line.split(" ", 3)
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            declared.setdefault(parts[2], set()).add(parts[1])
    seen = set()
    out = []
    for family in text_string_to_metric_families(text):
        if family.type not in ("counter", "gauge"):
            fail("family %s has type %s" % (family.name, family.type))
        for s in family.samples:
            if not NAME.match(s.name):
                fail("bad metric name %r" % s.name)
            wanted = s.name if family.type == "gauge" else family.name + "_total"
            if s.name != wanted:
                fail("sample %s in family %s of type %s" % (s.name, family.name, family.type))
            if declared.get(s.name) != {"HELP", "TYPE"}:
                fail("%s lacks its HELP or TYPE line" % s.name)
            for label in s.labels:
                if not LABEL.match(label):
                    fail("bad label name %r on %s" % (label, s.name))
            key = (s.name, tuple(sorted(s.labels.items())))
            if key in seen:
                fail("series given twice: %r" % (key,))
            seen.add(key)
            if not math.isfinite(s.value):
                fail("%s has the value %r" % (s.name, s.value))
            out.append([s.name, s.labels, s.value])
    return out


def main(argv):
    if len(argv) < 2:
        fail("usage: metrics_parse.py FILE [NAME [LABEL=VALUE]...]")
    with open(argv[1], encoding="utf-8") as f:
        text = f.read()
    try:
        found = samples(text)
    except ValueError as e:
        fail("the parser refused the text: %s" % e)
    if len(argv) == 2:
        for s in found:
            print(json.dumps(s, ensure_ascii=False))
        return
    want = dict(a.split("=", 1) for a in argv[3:])
    match = [s for s in found if s[0] == argv[2] and all(s[1].get(k) == v for k, v in want.items())]
    if len(match) != 1:
        fail("%d samples of %s with %r" % (len(match), argv[2], want))
    value = match[0][2]
    print(int(value) if value == int(value) else value)


if __name__ == "__main__":
    main(sys.argv)
