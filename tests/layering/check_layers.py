#!/usr/bin/env python3
"""Checks the include graph of src/quelm.

A module is a header and its source file together (quelm/<folder>/<name>.hpp
and .cpp). The check fails when:
  - two or more modules include each other, directly or through others;
  - a module includes a module of a higher folder (LAYERS, bottom up), unless
    the pair is listed in ALLOWED_UPWARD below with the reason it is allowed.

usage: check_layers.py [<repo root>]   (prints the offending edges, exits 1)
"""
import os
import re
import sys

# Folders from the bottom up. A module may include modules of its own folder
# and of folders listed before its own.
LAYERS = [
    "base",
    "store",
    "platforms",
    "agents",
    "forecast",
    "money",
    "collect",
    "guard",
    "threads",
    "queue",
    "exchange",
    "sync",
    "dashboard",
    "cli",
    "gui",
]

# (from folder, to folder or module): deliberate upward includes, each with
# its reason.
ALLOWED_UPWARD = {
    ("forecast", "money/ledger"):
        "the forecaster reads Codex credit balances from the credit ledger, "
        "which reads only the store",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"quelm/([a-z0-9_/]+)\.hpp"', re.M)


def modules(src):
    mods = {}
    for folder, _dirs, files in os.walk(src):
        for f in files:
            stem, ext = os.path.splitext(f)
            if ext not in (".hpp", ".cpp"):
                continue
            rel = os.path.relpath(os.path.join(folder, stem), src).replace(os.sep, "/")
            mods.setdefault(rel, []).append(os.path.join(folder, f))
    return mods


def edges(mods):
    out = {}
    for mod, files in mods.items():
        deps = set()
        for path in files:
            with open(path, encoding="utf-8", errors="replace") as fh:
                for target in INCLUDE.findall(fh.read()):
                    if target != mod and target in mods:
                        deps.add(target)
        out[mod] = deps
    return out


def cycles(graph):
    """Strongly connected components with more than one module (Tarjan)."""
    index, low, stack, on, comps = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        work = [(v, iter(sorted(graph[v])))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        while work:
            node, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(graph[w]))))
                    advanced = True
                    break
                if w in on:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    comp.append(w)
                    if w == node:
                        break
                if len(comp) > 1:
                    comps.append(sorted(comp))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return comps


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    src = os.path.join(root, "src", "quelm")
    mods = modules(src)
    graph = edges(mods)
    failed = False
    for comp in cycles(graph):
        failed = True
        print("include cycle between modules: " + ", ".join(comp))
        for a in comp:
            for b in sorted(graph[a]):
                if b in comp:
                    print(f"  {a} -> {b}")
    rank = {name: i for i, name in enumerate(LAYERS)}
    for mod in sorted(graph):
        fa = mod.split("/")[0]
        for dep in sorted(graph[mod]):
            fb = dep.split("/")[0]
            if fa == fb or (fa, fb) in ALLOWED_UPWARD or (fa, dep) in ALLOWED_UPWARD:
                continue
            if fa not in rank or fb not in rank:
                failed = True
                print(f"folder not in the layer list: {fa if fa not in rank else fb} ({mod} -> {dep})")
            elif rank[fb] > rank[fa]:
                failed = True
                print(f"upward include: {mod} -> {dep} ({fa} is below {fb})")
    if failed:
        return 1
    print(f"{len(mods)} modules, no include cycle, layers point downwards")
    return 0


if __name__ == "__main__":
    sys.exit(main())
