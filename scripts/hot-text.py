#!/usr/bin/env python3
"""Writes cmake/hot-text.ld: the linker script fragment that lays the functions
an idle console runs (its start, the login page and its files, a login, the
dashboard and the minute tasks) side by side at the front of the program's
text, so that the kernel, which maps 64 KiB of a file around every page a
process touches (more where the file is cached in larger folios), keeps only
those blocks resident and not nearly the whole text.

    scripts/hot-text.py <build dir>... [--armhf <armhf build dir>]   (as root; valgrind)

The build must be a static one (TARNVEL_STATIC_LIBS, the default) configured
with -DTARNVEL_TEXT_ORDER=OFF (valgrind names only functions in the output
section .text) and its idle_memory benchmark built (`cmake --build <dir>
--target idle_memory`). The
console runs once under callgrind; every function of the binary it entered is
listed by its input section's name. A name the sources no longer have matches
nothing, so the list only loses effect as the code moves on: run it again then.
Given several builds (the package's RelWithDebInfo and the benchmarks' Release,
which inline differently), it lists what any of them ran. With an armhf build
(`make deb-armhf`, not profiled: it cannot run here), it also lists that
build's names of the same functions where they are mangled apart on a 32-bit
board (sizes and 64-bit integers are other types there).
"""
import os
import re
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def entered_functions(profile, binary_name):
    """The mangled names of the functions of binary_name that callgrind saw run."""
    objects, names, owner = {}, {}, {}
    current = called = None
    for line in open(profile, encoding="utf-8", errors="replace"):
        line = line.rstrip("\n")
        m = re.match(r"(c?ob)=\((\d+)\)(?: (.*))?$", line)
        if m:
            kind, ident, name = m.groups()
            if name:
                objects[ident] = name
            if kind == "ob":
                current, called = objects[ident], None
            else:
                called = objects[ident]
            continue
        m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?$", line)
        if m:
            kind, ident, name = m.groups()
            if name:
                names[ident] = re.sub(r"'\d+$", "", name)
            owner.setdefault(ident, current if kind == "fn" else (called or current))
            called = None
    return sorted({names[i] for i, o in owner.items()
                   if o and os.path.basename(o) == binary_name and i in names
                   and re.match(r"^[A-Za-z_][\w.$]*$", names[i])})


def wait_written(path):
    """Waits (up to 20 s) for valgrind, which outlives the console's stop, to
    finish writing the profile."""
    last = -1
    for _ in range(40):
        time.sleep(0.5)
        size = os.path.getsize(path) if os.path.exists(path) else -1
        if size > 0 and size == last:
            return
        last = size


def archive_members(build, functions):
    """libsodium's and libcrypt's archive members (as "archive:member") that
    define a function the console ran: their objects have no function
    sections, so each is placed whole."""
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    wanted, out = set(functions), set()
    for var in ("SODIUM_ARCHIVE", "CRYPT_ARCHIVE"):
        m = re.search(rf"^{var}:FILEPATH=(.*)$", cache, re.M)
        if not m:
            continue
        listing = subprocess.run(["nm", "-A", "--defined-only", m.group(1)], capture_output=True,
                                 text=True, check=True).stdout
        for line in listing.splitlines():
            where, _, symbol = line.rpartition(" ")
            parts = where.split(":")
            if symbol in wanted and len(parts) >= 2 and re.search(r" [Tt] \S+$", line):
                out.add(f"{os.path.basename(parts[0])}:{parts[1]}")
    return sorted(out)


def sections_of(name):
    """The section names a function may sit in: a complete-object constructor
    or destructor (C1, D1) that is an alias of the base-object one sits in the
    base-object one's section (C2, D2)."""
    out = [name]
    for m in re.finditer(r"([CD])1(?=[EI])", name):
        out.append(name[:m.start()] + m.group(1) + "2" + name[m.end():])
    return out


def profile(build):
    """The functions the idle console of build ran."""
    if "TARNVEL_TEXT_ORDER:BOOL=ON" in open(os.path.join(build, "CMakeCache.txt")).read():
        sys.exit(f"hot-text: configure {build} with -DTARNVEL_TEXT_ORDER=OFF first")
    binary = os.path.join(build, "tarnvel-test")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        wrapper = os.path.join(tmp, "under-callgrind")
        with open(wrapper, "w") as w:
            w.write("#!/bin/sh\nexec valgrind -q --tool=callgrind --demangle=no --dump-instr=no "
                    f"--callgrind-out-file={out} {binary} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        subprocess.run([os.path.join(build, "bench", "idle_memory"), "--minute", wrapper], check=True,
                       stdout=subprocess.DEVNULL)
        wait_written(out)
        functions = entered_functions(out, os.path.basename(binary))
    if len(functions) < 100:
        sys.exit(f"hot-text: only {len(functions)} functions seen; is {binary} a static build?")
    return functions


def demangled(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                         check=True).stdout.split("\n")
    return dict(zip(names, out))


def word_size_free(signature):
    """A demangled signature with its integer types told apart only by sign, so
    that size_t and int64_t read the same on a 64-bit and a 32-bit build."""
    signature = re.sub(r"\bunsigned (long long|long|int)\b", "U", signature)
    return re.sub(r"\b(long long|long|int)\b", "I", signature)


def armhf_names(armhf_build, functions):
    """The armhf build's mangled names of functions whose names differ there."""
    cache = open(os.path.join(armhf_build, "CMakeCache.txt")).read()
    nm = re.search(r"^CMAKE_NM:FILEPATH=(.*)$", cache, re.M).group(1)
    listing = subprocess.run([nm, "--defined-only", os.path.join(armhf_build, "tarnvel")],
                             capture_output=True, text=True, check=True).stdout
    theirs = [line.split()[-1] for line in listing.splitlines() if re.search(r" [TtWw] \S+$", line)]
    by_key = {}
    for name, text in demangled(theirs).items():
        by_key.setdefault(word_size_free(text), set()).add(name)
    wanted = {word_size_free(text) for text in demangled(functions).values()}
    return sorted(set().union(*(by_key.get(k, set()) for k in wanted)) - set(functions))


def main():
    args = sys.argv[1:]
    armhf = None
    if "--armhf" in args:
        at = args.index("--armhf")
        armhf = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    if not args:
        sys.exit(__doc__)
    builds = [os.path.abspath(b) for b in args]
    functions = sorted(set().union(*(profile(b) for b in builds)))
    if armhf:
        functions += armhf_names(armhf, functions)
    build = builds[0]
    members = archive_members(build, functions)
    out = os.path.join(SRC, "cmake", "hot-text.ld")
    with open(out, "w") as f:
        f.write("/* The functions an idle console runs, first in the text and side by side\n"
                "   (written by scripts/hot-text.py; see there). */\n"
                "SECTIONS\n{\n  .text.idle :\n  {\n")
        for name in functions:
            for section in sections_of(name):
                f.write(f"    *(.text.{section})\n")
        for member in members:
            f.write(f"    *{member}(.text .text.*)\n")
        f.write("  }\n}\nINSERT BEFORE .text;\n")
    print(f"{out}: {len(functions)} functions, {len(members)} archive members")


if __name__ == "__main__":
    main()
