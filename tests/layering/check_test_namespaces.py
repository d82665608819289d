#!/usr/bin/env python3
"""Checks that every test file keeps its names in a namespace of its own.

The test programs compile their files in batches (cmake/VelmoraArea.cmake):
several test files form one translation unit, where two files' helpers of one
name (a `kWidth`, a `struct Case` in an unnamed namespace) would clash. So
every test file tests/<area>/.../test_<name>.cpp opens, after its #include
lines, the namespace `test_<name>` and closes it at its end:

    #include ...

    namespace test_ekf_trail {
    namespace {
    ...
    } // namespace
    } // namespace test_ekf_trail

    check_test_namespaces.py --root SOURCE_DIR
    check_test_namespaces.py --self-test
"""

import argparse
import os
import re
import sys
import tempfile


def test_files(root):
    tests = os.path.join(root, 'tests')
    for area in sorted(os.listdir(tests)):
        folder = os.path.join(tests, area)
        if area == 'support' or not os.path.isdir(folder):
            continue
        for directory, _, names in os.walk(folder):
            for name in sorted(names):
                if name.startswith('test_') and name.endswith('.cpp'):
                    yield os.path.join(directory, name)


def problems_of(path, text):
    stem = os.path.splitext(os.path.basename(path))[0]
    lines = text.split('\n')
    opening = [i for i, line in enumerate(lines) if line.strip() == 'namespace %s {' % stem]
    if not opening:
        return ['%s: no line "namespace %s {" (test files keep their names in a namespace named after the '
                'file, so that files compiled together never clash)' % (path, stem)]
    found = []
    first = opening[0]
    late = [i + 1 for i, line in enumerate(lines[first:], first) if line.startswith('#include')]
    if late:
        found.append('%s:%d: #include inside namespace %s (it would put the header\'s names in it)' %
                     (path, late[0], stem))
    closing = '} // namespace %s' % stem
    body = [line for line in lines if line.strip()]
    if not body or body[-1].strip() != closing:
        found.append('%s: the file does not end with "%s"' % (path, closing))
    return found


def check(root):
    found = []
    for path in test_files(root):
        with open(path, encoding='utf-8') as f:
            found.extend(problems_of(os.path.relpath(path, root), f.read()))
    return found


def self_test():
    good = '#include <x>\n\nnamespace test_a {\nnamespace {\nint k;\n} // namespace\n} // namespace test_a\n'
    cases = [
        ('test_a.cpp', good, 0),
        ('test_a.cpp', '#include <x>\nnamespace {\nint k;\n} // namespace\n', 1),
        ('test_a.cpp', good.replace('test_a {', 'test_b {'), 1),
        ('test_a.cpp', good + 'int after;\n', 1),
        ('test_a.cpp', good.replace('int k;', '#include <y>\nint k;'), 1),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        for name, text, expected in cases:
            folder = os.path.join(root, 'tests', 'core')
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, name), 'w') as f:
                f.write(text)
            count = len(check(root))
            if count != expected:
                print('self-test: %d problems found where %d were planted in:\n%s' % (count, expected, text))
                failures += 1
        # Shared support files are no test files.
        os.makedirs(os.path.join(root, 'tests', 'support'), exist_ok=True)
        with open(os.path.join(root, 'tests', 'support', 'test_data.cpp'), 'w') as f:
            f.write('int x;\n')
        with open(os.path.join(root, 'tests', 'core', 'test_a.cpp'), 'w') as f:
            f.write(good)
        if check(root):
            print('self-test: a support file was taken for a test file')
            failures += 1
    return failures == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root')
    parser.add_argument('--self-test', action='store_true')
    arguments = parser.parse_args()
    if arguments.self_test:
        return 0 if self_test() else 1
    found = check(arguments.root)
    for problem in found:
        print(problem)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
