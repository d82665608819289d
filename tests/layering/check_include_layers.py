#!/usr/bin/env python3
"""Checks every #include of the library's areas against the layer order.

The layer order and each area's declared uses come from the file the build
writes at configure time (see cmake/VelmoraArea.cmake):

    layer core
    layer codegen
    ...
    layer recorder replay
    uses theia core codegen
    folders odometry sync filter visual session

An include in area A of a header of area B is refused when B lies in a higher
layer than A, when A declares its uses and B is not among them (directly or
through the areas they use), and when two areas of one layer include each
other. The public headers in include/velmora sit below every area and include
nothing of them.

An area may order its sub-folders (FOLDERS of velmora_add_area, lowest
first): a file in one of them includes files of the same or lower sub-folders
only, and the files at the top of the area's folder are the records and
utilities shared by all sub-folders, below the lowest one, so they include
none. Every sub-folder of such an area must be named in the order.

A forward declaration (`namespace n { class T; }`) in area A of a type that
is defined only in areas of higher layers than A is refused as well: it is an
upward dependency that merely avoids the include. Where the type is defined
decides, not its namespace (odometry::Parameters is defined in codegen). The
same holds between the ordered sub-folders of an area.

    check_include_layers.py --root SOURCE_DIR --declarations FILE
    check_include_layers.py --self-test
"""

import argparse
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = ('.hpp', '.cpp', '.h', '.cc', '.hh', '.inl', '.ipp')
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
PUBLIC = 'include/velmora'

# Comments, string and character literals and preprocessor lines, which the
# declaration scan skips (a literal becomes an empty string).
NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|^[ \t]*#[^\n]*(?:\\\n[^\n]*)*',
                   re.S | re.M)
TOKEN = re.compile(r'::|[A-Za-z_]\w*|\S')
CLASS_KEYS = ('class', 'struct', 'union')


def class_declarations(text):
    """Yields (kind, qualified name, line) for every class, struct or union
    declared at namespace scope: kind 'forward' for `class T;`, 'definition'
    for `class T {` or `class T : base {`. Types in unnamed namespaces,
    nested types and template specialisations are left out of both."""
    stripped = NOISE.sub(lambda m: '\n' * m.group(0).count('\n') if not m.group(0).startswith('"') else '""', text)
    tokens = []
    line = 1
    position = 0
    for match in TOKEN.finditer(stripped):
        line += stripped.count('\n', position, match.start())
        position = match.start()
        tokens.append((match.group(0), line))
    # Scope stack: a namespace name ('' for an unnamed one), or None for any
    # other brace (class bodies, functions, initialisers).
    scopes = []
    pending_namespace = None
    pending_class = False
    index = 0
    while index < len(tokens):
        word, line = tokens[index]
        previous = tokens[index - 1][0] if index else ''
        if word == 'namespace' and previous != 'using':
            names = []
            probe = index + 1
            while probe < len(tokens) and tokens[probe][0] not in ('{', ';', '='):
                if tokens[probe][0] != '::' and tokens[probe][0] != 'inline':
                    names.append(tokens[probe][0])
                probe += 1
            if probe < len(tokens) and tokens[probe][0] == '{':
                pending_namespace = '::'.join(names)
            index = probe
            continue
        if word == '{':
            if pending_namespace is not None:
                scopes.append(pending_namespace)
            elif previous == 'extern' or (previous == '""' and index > 1 and tokens[index - 2][0] == 'extern'):
                scopes.append('extern')
            else:
                scopes.append(None)
            pending_namespace = None
            pending_class = False
            index += 1
            continue
        if word == '}':
            if scopes:
                scopes.pop()
            index += 1
            continue
        at_namespace_scope = all(scope is not None for scope in scopes)
        if word in CLASS_KEYS and at_namespace_scope and previous not in ('enum', 'friend', '<', ',', '(') \
                and not pending_class:
            names = []
            probe = index + 1
            while probe < len(tokens) and tokens[probe][0] not in ('{', ';', ':', '<', '(', ')', ',', '=', '>', '*', '&'):
                if tokens[probe][0] not in ('final', '::') and re.match(r'[A-Za-z_]', tokens[probe][0]):
                    names.append(tokens[probe][0])
                probe += 1
            end = tokens[probe][0] if probe < len(tokens) else ''
            namespaces = [scope for scope in scopes if scope != 'extern']
            if names and '' not in namespaces:
                qualified = '::'.join([scope for scope in namespaces] + [names[-1]])
                if end == ';' and len(names) == 1:
                    yield 'forward', qualified, line
                elif end in ('{', ':'):
                    yield 'definition', qualified, line
                    pending_class = end == ':'
            index = probe
            continue
        if word == ';':
            pending_class = False
        index += 1


class Declarations:
    def __init__(self, layers, uses, folders=None):
        self.layers = layers  # list of lists of areas, lowest first
        self.uses = uses      # area -> list of directly used areas
        self.folders = folders or {}  # area -> its ordered sub-folders, lowest first
        self.rank = {area: i for i, layer in enumerate(layers) for area in layer}

    @classmethod
    def parse(cls, text):
        layers, uses, folders = [], {}, {}
        for number, line in enumerate(text.splitlines(), 1):
            words = line.split()
            if not words:
                continue
            if words[0] == 'layer' and len(words) > 1:
                layers.append(words[1:])
            elif words[0] == 'uses' and len(words) > 1:
                uses[words[1]] = words[2:]
            elif words[0] == 'folders' and len(words) > 2:
                folders[words[1]] = words[2:]
            else:
                raise ValueError('declarations line %d not understood: %r' % (number, line))
        if not layers:
            raise ValueError('declarations name no layer')
        return cls(layers, uses, folders)

    def folder_rank(self, area, folder):
        """Rank of a place in an area that orders its sub-folders: 0 for the
        shared top-level files, 1 for the lowest sub-folder and so on; None
        for a sub-folder the order does not name."""
        if folder == '':
            return 0
        order = self.folders.get(area, [])
        return order.index(folder) + 1 if folder in order else None

    def reachable(self, area):
        seen, stack = set(), list(self.uses.get(area, []))
        while stack:
            used = stack.pop()
            if used not in seen:
                seen.add(used)
                stack.extend(self.uses.get(used, []))
        return seen


def area_of(relative_path, declarations):
    """The area a path below the source root belongs to, or None."""
    parts = relative_path.replace(os.sep, '/').split('/')
    if len(parts) >= 2 and parts[0] == 'include' and parts[1] == 'velmora':
        return PUBLIC
    if parts[0] in declarations.rank:
        return parts[0]
    return None


def folder_of(relative_path, area, declarations):
    """The sub-folder of an area that orders its sub-folders that a path lies
    in ('' for a file at the top of the area's folder), or None for an area
    without an order."""
    if area not in declarations.folders:
        return None
    parts = relative_path.replace(os.sep, '/').split('/')
    return parts[1] if len(parts) > 2 else ''


def included_place(root, including_file, quote, name, declarations):
    """(area, path below the root) of an included header; the area is None
    for a header outside the areas."""
    if quote == '"':
        beside = os.path.normpath(os.path.join(os.path.dirname(including_file), name))
        if os.path.isfile(beside):
            relative = os.path.relpath(beside, root)
            return area_of(relative, declarations), relative
    first = name.split('/')[0]
    if first == 'velmora' and '/' in name:
        return PUBLIC, name
    if '/' in name and first in declarations.rank:
        return first, os.path.normpath(name)
    return None, name


def folder_problem(where, area, folder, target_folder, declarations):
    """The problem of an include within an area that orders its sub-folders,
    or None when the include points down or sideways."""
    rank = declarations.folder_rank(area, folder)
    target_rank = declarations.folder_rank(area, target_folder)
    if rank is None or target_rank is None or target_rank <= rank:
        return None
    if folder == '':
        return ('%s: %s/%s is a sub-folder, and the top-level files of %s are shared by all its sub-folders: '
                'they include none' % (where, area, target_folder, area))
    return ('%s: %s/%s lies above %s/%s (sub-folders of %s, lowest first: %s)'
            % (where, area, target_folder, area, folder, area, ' '.join(declarations.folders[area])))


def source_files(root, declarations):
    folders = [area for layer in declarations.layers for area in layer] + [PUBLIC]
    for folder in folders:
        top = os.path.join(root, folder)
        if not os.path.isdir(top):
            continue
        for directory, subdirectories, files in os.walk(top):
            subdirectories.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield folder, os.path.join(directory, name)


def check(root, declarations):
    """Returns (problems, number of files, number of area includes)."""
    problems = []
    edges = {}
    file_count = include_count = 0
    defined_in = {}  # qualified type name -> set of (area, sub-folder) defining it
    forwards = []    # (area, sub-folder, place, qualified type name)
    for area, path in source_files(root, declarations):
        file_count += 1
        relative = os.path.relpath(path, root)
        folder = folder_of(relative, area, declarations)
        if folder is not None and declarations.folder_rank(area, folder) is None:
            problems.append('%s: lies in %s/%s, a sub-folder that the folder order of %s does not name (%s)'
                            % (relative, area, folder, area, ' '.join(declarations.folders[area])))
        allowed = declarations.reachable(area) if area in declarations.uses else None
        with open(path, encoding='utf-8', errors='replace') as stream:
            text = stream.read()
        for kind, name, number in class_declarations(text):
            if kind == 'definition':
                defined_in.setdefault(name, set()).add((area, folder))
            else:
                forwards.append((area, folder, '%s:%d' % (relative, number), name))
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target, target_path = included_place(root, path, match.group(1), match.group(2), declarations)
            where = '%s:%d: includes "%s"' % (relative, number, match.group(2))
            if target is not None and target == area and folder is not None:
                problem = folder_problem(where, area, folder, folder_of(target_path, area, declarations),
                                         declarations)
                if problem:
                    problems.append(problem)
            if target is None or target == area:
                continue
            include_count += 1
            if area == PUBLIC:
                problems.append('%s: a public header includes only public headers' % where)
                continue
            if target == PUBLIC:
                continue
            edges.setdefault(area, {}).setdefault(target, where)
            if declarations.rank[target] > declarations.rank[area]:
                problems.append('%s: %s lies in a higher layer than %s' % (where, target, area))
            elif allowed is not None and target not in allowed:
                problems.append('%s: %s does not declare that it uses %s (USES in %s/CMakeLists.txt)'
                                % (where, area, target, area))
    for area, folder, where, name in forwards:
        if area == PUBLIC:
            continue
        places = defined_in.get(name, set())
        homes = {home for home, _ in places}
        ranks = [declarations.rank.get(home, -1) for home in homes]
        if homes and area not in homes and min(ranks) > declarations.rank[area]:
            problems.append('%s: declares %s, which is defined in %s, a higher layer than %s'
                            % (where, name, '/'.join(sorted(homes)), area))
        elif homes == {area} and folder is not None:
            own = declarations.folder_rank(area, folder)
            folder_ranks = [declarations.folder_rank(area, home_folder) for _, home_folder in places]
            if own is not None and None not in folder_ranks and min(folder_ranks) > own:
                problems.append('%s: declares %s, which is defined in %s, above %s in the folder order of %s'
                                % (where, name, '/'.join(sorted('%s/%s' % place for place in places)),
                                   '%s/%s' % (area, folder) if folder else 'its top-level files', area))
    # Areas of one layer may include each other, but not both ways.
    for area, targets in sorted(edges.items()):
        for target, where in sorted(targets.items()):
            back = edges.get(target, {}).get(area)
            if back and area < target:
                problems.append('cycle between %s and %s: %s; %s' % (area, target, where, back))
    return problems, file_count, include_count


def run(root, declarations_path):
    with open(declarations_path, encoding='utf-8') as stream:
        declarations = Declarations.parse(stream.read())
    problems, files, includes = check(root, declarations)
    for problem in problems:
        print(problem)
    order = ' <- '.join('/'.join(layer) for layer in declarations.layers)
    print('layer order: %s' % order)
    for area, folders in sorted(declarations.folders.items()):
        print('folder order of %s: top-level files <- %s' % (area, ' <- '.join(folders)))
    print('%d files, %d includes across areas, %d problems' % (files, includes, len(problems)))
    return 1 if problems else 0


def self_test():
    """Runs the checker on small planted trees; returns the number of failures."""
    # recorder uses replay and core; replay only core; the others declare
    # nothing. odometry orders its sub-folders.
    declarations = Declarations.parse(
        'layer core\nlayer theia\nlayer tracker\nlayer odometry\nlayer reconstruction\nlayer slam mapping\nlayer api\n'
        'layer recorder replay\n'
        'uses theia core\nuses tracker theia\nuses recorder core replay\nuses replay core\n'
        'folders odometry sync filter visual session\n')
    cases = [
        # (name, {path: text}, expected problem fragments)
        ('clean tree', {
            'core/a.hpp': '#include <velmora/types.hpp>\n#include "b.hpp"\n',
            'core/b.hpp': '#include <vector>\n',
            'theia/c.cpp': '#include "core/a.hpp"\n',
            'tracker/d/e.cpp': '#include "core/a.hpp"\n#include "theia/c.hpp"\n#include "tracker/d/e.hpp"\n',
            'include/velmora/types.hpp': '#include <velmora/export.hpp>\n#include <cstdint>\n',
            'tests/t.cpp': '#include "tracker/d/e.hpp"\n',
        }, []),
        ('upward include', {
            'core/a.cpp': '#include <vector>\n  #  include "tracker/x.hpp"\n',
        }, ['core/a.cpp:2: includes "tracker/x.hpp": tracker lies in a higher layer than core']),
        ('upward include in angle brackets', {
            'theia/sub/a.hpp': '#include <tracker/x.hpp>\n',
        }, ['tracker lies in a higher layer than theia']),
        ('upward include through a relative path', {
            'core/a.cpp': '#include "../tracker/x.hpp"\n',
            'tracker/x.hpp': '\n',
        }, ['core/a.cpp:1: includes "../tracker/x.hpp": tracker lies in a higher layer than core']),
        ('undeclared use', {
            'replay/a.cpp': '#include "theia/x.hpp"\n',
        }, ['replay does not declare that it uses theia']),
        ('public header includes an area', {
            'include/velmora/a.hpp': '#include "core/x.hpp"\n',
        }, ['a public header includes only public headers']),
        ('cycle within one layer', {
            'recorder/a.cpp': '#include "replay/b.hpp"\n',
            'replay/b.cpp': '#include "recorder/a.hpp"\n',
        }, ['replay does not declare that it uses recorder', 'cycle between recorder and replay']),
        ('cycle between undeclared areas of one layer', {
            'slam/a.cpp': '#include "mapping/b.hpp"\n',
            'mapping/b.cpp': '#include "slam/a.hpp"\n',
        }, ['cycle between mapping and slam']),
        ('the reconstruction sits below slam and sees the public mapping types only', {
            'slam/mapping/mesh_wrapper.hpp': '#include "reconstruction/mesh.hpp"\n',
            'reconstruction/mesh.hpp': '#include <velmora/mapping.hpp>\n',
            'reconstruction/driver.cpp': '#include "slam/mapping/frame_set_wrapper.hpp"\n'
                                         'namespace slam {\nclass MeshWrapper;\n}\n',
            'slam/mapping/w.hpp': 'namespace slam {\nclass MeshWrapper {};\n}\n',
        }, ['reconstruction/driver.cpp:1: includes "slam/mapping/frame_set_wrapper.hpp": slam lies in a higher '
            'layer than reconstruction',
            'reconstruction/driver.cpp:3: declares slam::MeshWrapper, which is defined in slam',
            'cycle between reconstruction and slam']),
        ('one way within one layer', {
            'recorder/a.cpp': '#include "replay/b.hpp"\n',
        }, []),
        ('forward declaration of a type of a higher area', {
            'odometry/back_end.hpp': '// class Ignored;\nnamespace api {\nclass OutputProcessor;\n}\n',
            'api/output_processor.hpp': 'namespace api {\nclass OutputProcessor : public slam::MapperOutputSink {\n'
                                        'public:\n  virtual ~OutputProcessor();\n};\n}\n',
        }, ['odometry/back_end.hpp:3: declares api::OutputProcessor, which is defined in api, '
            'a higher layer than odometry']),
        ('nested namespaces and a derived definition', {
            'core/a.hpp': 'namespace slam::pipeline { struct Part; }\n',
            'slam/p.hpp': 'namespace slam { namespace pipeline {\nstruct Part final : Base<int> {};\n} }\n',
        }, ['core/a.hpp:1: declares slam::pipeline::Part, which is defined in slam']),
        ('judged by where the type is defined, not by its namespace', {
            # slam::Observation lives in theia; slam forward-declares a type of
            # tracker in tracker's namespace; a friend, a template parameter,
            # an elaborated variable and an enum are no forward declarations.
            'theia/o.hpp': 'namespace slam {\nstruct Observation { int a; };\n}\n',
            'tracker/p.hpp': 'namespace slam {\nstruct Observation;\n}\n'
                             'namespace tracker {\nclass Frame {\n  friend class slam::Map;\n};\n}\n',
            'slam/q.hpp': 'namespace tracker {\nclass Frame;\n}\nnamespace slam {\nclass Map {\n'
                          '  template <class T> void f();\n  struct Inner;\n};\nstruct Map *pointer;\n'
                          'enum class Level;\n}\n',
            'core/r.hpp': 'namespace slam {\nenum class Level;\nclass Undefined;\n}\nnamespace {\nclass Map;\n}\n',
        }, []),
        ('ordered sub-folders include down and sideways', {
            'odometry/records.hpp': '#include "core/a.hpp"\n#include "odometry/labels.hpp"\n',
            'odometry/labels.hpp': '\n',
            'odometry/sync/s.hpp': '#include "odometry/records.hpp"\n#include "s_heap.hpp"\n',
            'odometry/sync/s_heap.hpp': '\n',
            'odometry/filter/f.cpp': '#include "odometry/sync/s.hpp"\n#include "odometry/filter/g.hpp"\n'
                                     '#include "../records.hpp"\n',
            'odometry/session/x.cpp': '#include "odometry/visual/v.hpp"\n#include <odometry/sync/s.hpp>\n'
                                      'namespace odometry {\nclass EKF;\nstruct Output;\n}\n',
            'odometry/filter/ekf.hpp': 'namespace odometry {\nclass EKF {};\n}\n',
            'odometry/records_output.hpp': 'namespace odometry {\nstruct Output {};\n}\n',
            'slam/a.cpp': '#include "odometry/session/x.hpp"\n',
            'tests/odometry/t.cpp': '#include "odometry/session/x.hpp"\n#include "odometry/records.hpp"\n',
        }, []),
        ('upward include between sub-folders', {
            'odometry/sync/a.cpp': '#include "odometry/sync/b.hpp"\n#include "odometry/visual/b.hpp"\n',
        }, ['odometry/sync/a.cpp:2: includes "odometry/visual/b.hpp": odometry/visual lies above odometry/sync '
            '(sub-folders of odometry, lowest first: sync filter visual session)']),
        ('upward include between sub-folders through a relative path', {
            'odometry/filter/a.hpp': '#include "../session/b.hpp"\n',
            'odometry/session/b.hpp': '\n',
        }, ['odometry/filter/a.hpp:1: includes "../session/b.hpp": odometry/session lies above odometry/filter']),
        ('top-level file includes a sub-folder', {
            'odometry/output.cpp': '#include "odometry/output.hpp"\n#include "odometry/sync/s.hpp"\n',
        }, ['odometry/output.cpp:2: includes "odometry/sync/s.hpp": odometry/sync is a sub-folder, '
            'and the top-level files of odometry are shared by all its sub-folders']),
        ('sub-folder outside the order', {
            'odometry/extra/a.cpp': '#include "odometry/sync/s.hpp"\n',
        }, ['odometry/extra/a.cpp: lies in odometry/extra, a sub-folder that the folder order of odometry '
            'does not name']),
        ('forward declaration of a type of a higher sub-folder', {
            'odometry/visual/update.hpp': 'namespace odometry {\nclass SlamHandler;\nclass EKF;\n}\n',
            'odometry/session/slam_handler.hpp': 'namespace odometry {\nclass SlamHandler {\n};\n}\n',
            'odometry/filter/ekf.hpp': 'namespace odometry {\nclass EKF {};\n}\n',
            'odometry/output.hpp': 'namespace odometry {\nclass EKF;\n}\n',
        }, ['odometry/visual/update.hpp:2: declares odometry::SlamHandler, which is defined in '
            'odometry/session, above odometry/visual',
            'odometry/output.hpp:2: declares odometry::EKF, which is defined in odometry/filter, above its '
            'top-level files']),
    ]
    failures = 0
    for name, files, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, 'w', encoding='utf-8') as stream:
                    stream.write(text)
            problems, _, _ = check(root, declarations)
        missing = [fragment for fragment in expected if not any(fragment in p for p in problems)]
        if missing or len(problems) != len(expected):
            failures += 1
            print('FAILED %s: expected %r, got %r' % (name, expected, problems))
        else:
            print('ok %s' % name)
    print('%d passed, %d failed' % (len(cases) - failures, failures))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--root', help='source tree')
    parser.add_argument('--declarations', help='layer declarations written by the build')
    parser.add_argument('--self-test', action='store_true', help='check the checker on planted trees')
    arguments = parser.parse_args()
    if arguments.self_test:
        return 1 if self_test() else 0
    if not arguments.root or not arguments.declarations:
        parser.error('--root and --declarations are required')
    return run(arguments.root, arguments.declarations)


if __name__ == '__main__':
    sys.exit(main())
