#!/usr/bin/env python3
"""Fails when the dependencies among the build's modules form a cycle.

Reads the file the configure step writes: one line per module, "name: dep dep ...", with the
modules it links (public and private, not its tests). Prints every strongly connected group of
more than one module (and every module that depends on itself) with one cycle through it.

`--known "a b c"` names a group still being taken apart: exactly that group is reported but does
not fail the check; any other cycle, or that group grown, does.
"""
import sys


def read_graph(path):
    graph = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or ":" not in line:
                continue
            name, deps = line.split(":", 1)
            graph.setdefault(name.strip(), set()).update(d for d in deps.split() if d)
    modules = set(graph)
    return {m: sorted(d for d in deps if d in modules) for m, deps in graph.items()}


def strongly_connected(graph):
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = [0]

    def visit(root):
        # Iterative Tarjan: (node, next dependency to look at).
        work = [(root, 0)]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, i = work[-1]
            deps = graph[node]
            if i < len(deps):
                work[-1] = (node, i + 1)
                dep = deps[i]
                if dep not in index:
                    index[dep] = low[dep] = counter[0]
                    counter[0] += 1
                    stack.append(dep)
                    on_stack.add(dep)
                    work.append((dep, 0))
                elif dep in on_stack:
                    low[node] = min(low[node], index[dep])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return groups


def one_cycle(graph, group):
    members = set(group)
    start = group[0]
    path, seen = [start], {start}
    node = start
    while True:
        nxt = next(d for d in graph[node] if d in members)
        if nxt in seen:
            return path[path.index(nxt):] + [nxt]
        path.append(nxt)
        seen.add(nxt)
        node = nxt


def main():
    args = sys.argv[1:]
    known = []
    while len(args) >= 2 and args[0] == "--known":
        known.append(sorted(args[1].split()))
        args = args[2:]
    if len(args) != 1:
        print("usage: check-module-cycles.py [--known \"a b ...\"]... <module-graph file>", file=sys.stderr)
        return 2
    graph = read_graph(args[0])
    cycles = [g for g in strongly_connected(graph) if len(g) > 1 or g[0] in graph[g[0]]]
    failed = False
    for group in cycles:
        tolerated = group in known
        failed |= not tolerated
        print("{}module cycle among {}: {}".format("known " if tolerated else "", ", ".join(group),
                                                   " -> ".join(one_cycle(graph, group))))
    if not cycles:
        print("{} modules, no cycle".format(len(graph)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
