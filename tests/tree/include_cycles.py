#!/usr/bin/python3
"""Fails on any cycle in the #include "..." lines under a tree: between two
files (a .cpp and its .h counted as one), or between two folders."""
import collections
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources(root):
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith((".h", ".cpp")):
                yield os.path.join(folder, name)


def unit(path):
    """A file and its header are one unit: x.cpp and x.h."""
    return os.path.splitext(path)[0]


def graph(root):
    """Edges unit -> unit for every quoted include found in the tree: the
    includer's own folder first, then the one file of that name anywhere."""
    files = sorted(sources(root))
    by_name = collections.defaultdict(list)
    for path in files:
        by_name[os.path.basename(path)].append(path)
    edges, problems = collections.defaultdict(set), []
    for path in files:
        with open(path, encoding="utf-8") as source:
            for name in INCLUDE.findall(source.read()):
                beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
                found = [beside] if os.path.exists(beside) else by_name.get(os.path.basename(name), [])
                if len(found) > 1:
                    problems.append(f"{path}: \"{name}\" could be any of {', '.join(found)}")
                elif found and unit(found[0]) != unit(path):
                    edges[unit(path)].add(unit(found[0]))
    return edges, problems


def cycles(edges):
    """The strongly connected sets of more than one node (Tarjan's)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    nodes = set(edges) | {n for targets in edges.values() for n in targets}

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in edges.get(node, ()):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            members = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                members.append(member)
                if member == node:
                    break
            if len(members) > 1:
                found.append(sorted(members))

    sys.setrecursionlimit(10000)
    for node in sorted(nodes):
        if node not in index:
            visit(node)
    return found


def check(root):
    """Every problem found, as lines of text; none when the tree is clean."""
    edges, problems = graph(root)
    folders = collections.defaultdict(set)
    for source, targets in edges.items():
        for target in targets:
            if os.path.dirname(source) != os.path.dirname(target):
                folders[os.path.dirname(source)].add(os.path.dirname(target))
    for members in cycles(edges):
        problems.append("files include each other: " + " -> ".join(os.path.relpath(m, root) for m in members))
    for members in cycles(folders):
        problems.append("folders include each other: " + ", ".join(os.path.relpath(m, root) for m in members))
    return problems


if __name__ == "__main__":
    root = sys.argv[1] if len(sys.argv) > 1 else "apps"
    found = check(root)
    for line in found:
        print(line)
    sys.exit(1 if found else 0)
