#!/usr/bin/env python3
"""Fails when a function in the given folders has a body longer than the
limit (80 lines by default): the odometry's steps stay short enough to read
as named steps.

A brace count over the text with comments, strings and character literals
blanked. A '{' opens a function body when no function is open yet and the
text before it ends with a parameter list (optionally followed by
qualifiers such as const, override, noexcept, a trailing return type or a
constructor's initialiser list) whose name is not a control keyword.
Lambdas inside a function count into it.

Usage: check_function_length.py [--limit N] [--self-test] FOLDER...
"""

import argparse
import os
import re
import sys

KEYWORDS = {'if', 'for', 'while', 'switch', 'catch', 'return', 'sizeof', 'decltype', 'alignof', 'noexcept'}
QUALIFIED_END = re.compile(r'\)\s*(?:const|override|final|noexcept|mutable|->\s*[\w:<>,\s*&]+|\s)*$')
# name(...) : member(a), other{b}: the list ends in ')' or '}', and braced
# member initialisers are not bodies.
INITIALISER_LIST = re.compile(
    r'([~\w:]+)\s*\([^;{}]*\)\s*(?:noexcept\s*)?:\s*(?:[^;{}]|\{[^;{}]*\})*(?<=[)}])$', re.S)


def blank(text):
    """The text with comments, string and character literals blanked (line
    breaks kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
        elif text[i] == '"' and i > 0 and text[i - 1] == 'R':
            delimiter = re.match(r'"([^(]*)\(', text[i:]).group(1)
            j = text.find(')' + delimiter + '"', i) + len(delimiter) + 2
        elif text[i] in '"\'':
            j = i + 1
            while j < n and text[j] != text[i]:
                j += 2 if text[j] == '\\' else 1
            j += 1
        else:
            out.append(text[i])
            i += 1
            continue
        out.append(re.sub(r'[^\n]', ' ', text[i:j]))
        i = j
    return ''.join(out)


def function_name(before):
    """The name of the function whose body the '{' after `before` opens, or
    None."""
    # Only the text since the previous statement or closed body counts: a
    # '}' that ends a line closes one, a braced member initialiser does not.
    cut = max(before.rfind(';'), before.rfind('}\n'))
    before = before[cut + 1:]
    match = QUALIFIED_END.search(before)
    if match:
        depth, j = 0, match.start()
        while j >= 0:
            if before[j] == ')':
                depth += 1
            elif before[j] == '(':
                depth -= 1
                if depth == 0:
                    break
            j -= 1
        name = re.search(r'([~\w:]+)\s*$', before[:max(j, 0)])
        if name and name.group(1) not in KEYWORDS:
            return name.group(1)
    match = INITIALISER_LIST.search(before)
    if match and match.group(1) not in KEYWORDS and not re.search(
            r'\b(?:case|default|public|private|protected)\s*$', before[:match.start(1)]):
        return match.group(1)
    return None


def functions(text):
    """(name, first line, body lines) of every function in the text."""
    text = blank(text)
    stack, found, line = [], [], 1
    for i, c in enumerate(text):
        if c == '\n':
            line += 1
        elif c == '{':
            name = None
            if not any(entry[0] for entry in stack):
                name = function_name(text[max(0, i - 400):i].rstrip())
            stack.append((name, line))
        elif c == '}' and stack:
            name, start = stack.pop()
            if name:
                found.append((name, start, line - start - 1))
    return found


def self_test():
    source = '\n'.join([
        'namespace a {',
        'int f(int x) const {', '  if (x) {', '    return 1;', '  }', '  return 2;', '}',
        'S::S(int y) : y(y), z{0} {', '}',
        'auto g = [](int v) {', '  return v;', '};',
        'int h() { auto l = [] { return "}"; }; // }', '  return l(); }',
        '}'])
    got = [(name, body) for name, _, body in functions(source)]
    expected = [('f', 4), ('S::S', 0), ('h', 0)]
    if got != expected:
        print('self-test failed: %s, expected %s' % (got, expected))
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--limit', type=int, default=80)
    parser.add_argument('--self-test', action='store_true')
    parser.add_argument('folders', nargs='*')
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    files = []
    for folder in args.folders:
        for directory, _, names in os.walk(folder):
            files += [os.path.join(directory, name) for name in names if name.endswith(('.cpp', '.hpp'))]
    over, total = [], 0
    for path in sorted(files):
        with open(path, encoding='utf-8', errors='replace') as f:
            for name, start, body in functions(f.read()):
                total += 1
                if body > args.limit:
                    over.append('%s:%d: %s has a body of %d lines' % (path, start, name, body))
    for entry in over:
        print(entry)
    print('%d functions in %d files; %d longer than %d lines' % (total, len(files), len(over), args.limit))
    return 1 if over or not files else 0


if __name__ == '__main__':
    sys.exit(main())
