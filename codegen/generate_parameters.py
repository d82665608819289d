#!/usr/bin/env python3
"""Generates the parameter record, its reader and the developer option table.

Inputs are the two definition files of this folder:
  parameter_definitions           the declared keys of odometry::Parameters, the
                                  record-only fields, the second spellings of
                                  keys, the deprecated keys and the named
                                  parameter sets
  command_line_option_definitions the developer options (CommandLineOptions)

Outputs (all in <out>/codegen/):
  parameters_generated.hpp             the three part records with their defaults
  parameters_reader_generated.cpp      odometry::Parameters::parse
  command_line_options_generated.hpp   CommandLineOptions, CommandLineOptionInfo
  command_line_options_generated.cpp   the option table and CommandLineOptions::parse
  parameters_reflection_generated.hpp  test-only: names, types and digests of every key

The library never holds key names: the reader asks the parser by the SHA-256
digest of salt + key, computed here at build time. Only the test-only
reflection header spells the names out.
"""

import argparse
import hashlib
import json
import os
import re
import sys

SCALAR_TYPES = {
    'bool': 'bool',
    'int': 'int',
    'unsigned': 'unsigned int',
    'float': 'float',
    'double': 'double',
    'string': 'std::string',
    'list<int>': 'std::vector<int>',
    'list<double>': 'std::vector<double>',
    'list<string>': 'std::vector<std::string>',
}
SET_TYPES = ('bool', 'int', 'unsigned', 'float', 'double', 'enum')
NAME_RE = re.compile(r'^[a-z][A-Za-z0-9]*$')
ENUM_NAME_RE = re.compile(r'^[A-Z][A-Z0-9_]*$')


class DefinitionError(Exception):
    pass


class Field:
    def __init__(self, name, type_text, default_text, meaning, where, key=True):
        self.name = name
        self.where = where
        # False for a record-only field: a member of the record that no
        # configuration key sets (the engine's own code fills it).
        self.key = key
        self.meaning = meaning
        self.enum_names = None
        m = re.match(r'^enum\(([^)]*)\)$', type_text)
        if m:
            self.type = 'enum'
            self.enum_names = [n.strip() for n in m.group(1).split(',')]
            for n in self.enum_names:
                if not ENUM_NAME_RE.match(n):
                    raise DefinitionError('%s: enumeration value %r must be upper case' % (where, n))
            if len(set(self.enum_names)) != len(self.enum_names):
                raise DefinitionError('%s: repeated enumeration value' % where)
        elif type_text in SCALAR_TYPES:
            self.type = type_text
        else:
            raise DefinitionError('%s: unknown type %r' % (where, type_text))
        if not NAME_RE.match(name):
            raise DefinitionError('%s: %r is not a lowerCamelCase name' % (where, name))
        self.default = parse_value(self.type, default_text, where, self.enum_names)
        # Further keys that configure this field, read right after its own.
        self.spellings = []

    @property
    def cpp_type(self):
        return 'int' if self.type == 'enum' else SCALAR_TYPES[self.type]


def parse_value(type_name, text, where, enum_names=None):
    text = text.strip()
    try:
        if type_name == 'bool':
            if text not in ('true', 'false'):
                raise ValueError
            return text == 'true'
        if type_name in ('int', 'unsigned', 'enum'):
            value = int(text)
            if type_name == 'unsigned' and not 0 <= value < 2 ** 32:
                raise ValueError
            if type_name in ('int', 'enum') and not -2 ** 31 <= value < 2 ** 31:
                raise ValueError
            if type_name == 'enum' and not 0 <= value < len(enum_names):
                raise ValueError
            return value
        if type_name in ('float', 'double'):
            float(text)
            if not re.match(r'^-?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$', text):
                raise ValueError
            return text
        if type_name == 'string':
            value = json.loads(text)
            if not isinstance(value, str):
                raise ValueError
            return value
        value = json.loads(text)
        if not isinstance(value, list):
            raise ValueError
        element = type_name[5:-1]
        for v in value:
            if element == 'string' and not isinstance(v, str):
                raise ValueError
            if element == 'int' and not isinstance(v, int):
                raise ValueError
            if element == 'double' and not isinstance(v, (int, float)):
                raise ValueError
        return value
    except (ValueError, TypeError):
        raise DefinitionError('%s: %r is not a valid %s value' % (where, text, type_name))


def read_lines(path):
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            stripped = line.strip()
            if not stripped or stripped.startswith('#'):
                continue
            yield '%s:%d' % (os.path.basename(path), number), stripped


class Definitions:
    def __init__(self, path):
        self.parts = []          # (member name, struct name, [items]); items are Field or ('deprecated', key)
        self.record_fields = {}  # name -> Field of the record-only fields
        self.sets = []           # (set name, [(Field, value)])
        section = None
        fields_by_name = {}
        for where, line in read_lines(path):
            if line.startswith('['):
                m = re.match(r'^\[(\w+)(?: odometry::(\w+))?\]$', line)
                if not m:
                    raise DefinitionError('%s: bad section header' % where)
                if m.group(1) == 'parameterSets':
                    section = 'sets'
                else:
                    section = 'part'
                    self.parts.append((m.group(1), m.group(2), []))
                continue
            if section == 'part':
                cells = [c.strip() for c in line.split('|', 3)]
                if cells[0] == 'deprecated' and len(cells) == 2:
                    self.parts[-1][2].append(('deprecated', cells[1]))
                    continue
                if cells[0] == 'spelling':
                    if len(cells) != 3:
                        raise DefinitionError('%s: expected spelling | key | field' % where)
                    key, name = cells[1], cells[2]
                    if not NAME_RE.match(key):
                        raise DefinitionError('%s: %r is not a lowerCamelCase name' % (where, key))
                    target = next((f for f in self.parts[-1][2] if isinstance(f, Field) and f.key and f.name == name),
                                  None)
                    if target is None:
                        raise DefinitionError('%s: spelling of %r, which is not a key declared above in this section'
                                              % (where, name))
                    target.spellings.append(key)
                    continue
                if cells[0] == 'record':
                    cells = [c.strip() for c in line.split('|', 4)][1:]
                    if len(cells) < 3:
                        raise DefinitionError('%s: expected record | name | type | default | meaning' % where)
                    field = Field(cells[0], cells[1], cells[2], cells[3] if len(cells) > 3 else '', where, key=False)
                    if field.name in fields_by_name or field.name in self.record_fields:
                        raise DefinitionError('%s: field %s declared twice' % (where, field.name))
                    self.record_fields[field.name] = field
                    self.parts[-1][2].append(field)
                    continue
                if len(cells) < 3:
                    raise DefinitionError('%s: expected name | type | default | meaning' % where)
                field = Field(cells[0], cells[1], cells[2], cells[3] if len(cells) > 3 else '', where)
                if field.name in fields_by_name or field.name in self.record_fields:
                    raise DefinitionError('%s: key %s declared twice' % (where, field.name))
                fields_by_name[field.name] = field
                self.parts[-1][2].append(field)
            elif section == 'sets':
                cells = [c.strip() for c in line.split('|', 1)]
                if len(cells) != 2 or not cells[0]:
                    raise DefinitionError('%s: expected set-name | assignments' % where)
                assignments = []
                for item in cells[1].split(';'):
                    lhs, _, rhs = item.partition('=')
                    name = lhs.strip()
                    if name not in fields_by_name:
                        # Record-only fields included: no configuration reaches them.
                        raise DefinitionError('%s: set assigns unknown field %r' % (where, name))
                    field = fields_by_name[name]
                    if field.type not in SET_TYPES:
                        raise DefinitionError('%s: sets cannot assign %s fields' % (where, field.type))
                    assignments.append((field, parse_value(field.type, rhs, where, field.enum_names)))
                if any(cells[0] == s[0] for s in self.sets) or cells[0] == 'none':
                    raise DefinitionError('%s: set name %r repeated or reserved' % (where, cells[0]))
                self.sets.append((cells[0], assignments))
            else:
                raise DefinitionError('%s: line outside a section' % where)
        self.fields_by_name = fields_by_name
        taken = set(fields_by_name) | set(self.record_fields)
        for _, _, items in self.parts:
            taken |= set(item[1] for item in items if not isinstance(item, Field))
        spellings = [k for f in fields_by_name.values() for k in f.spellings]
        if len(set(spellings)) != len(spellings) or taken & set(spellings):
            raise DefinitionError('%s: a second spelling repeats a key, a field or another spelling' % path)
        self.spellings = spellings

    def fields(self):
        """The declared fields, in reading order (record-only fields excluded)."""
        for member, struct, items in self.parts:
            for item in items:
                if isinstance(item, Field) and item.key:
                    yield member, struct, item


class Option:
    def __init__(self, cells, where):
        name, alias, type_text, default_text, default_display, help_text = cells
        self.field = Field(name, type_text, default_text, '', where)
        self.alias = '' if alias == '-' else alias
        if self.alias and not re.match(r'^[A-Za-z][A-Za-z0-9]*$', self.alias):
            raise DefinitionError('%s: bad alias %r' % (where, alias))
        self.default_text = json.loads(default_display)
        self.help = json.loads(help_text)


def read_options(path):
    options = []
    for where, line in read_lines(path):
        cells = [c.strip() for c in line.split('|', 5)]
        if len(cells) != 6:
            raise DefinitionError('%s: expected 6 columns' % where)
        options.append(Option(cells, where))
    keys = [o.field.name for o in options] + [o.alias for o in options if o.alias]
    if len(set(keys)) != len(keys):
        raise DefinitionError('%s: an option name or alias is used twice' % path)
    return options


def digest(salt, text):
    return hashlib.sha256((salt + text).encode('utf-8')).digest()


def digest_literal(salt, text):
    return 'KeyDigest{{' + ', '.join('0x%02x' % b for b in digest(salt, text)) + '}}'


def cpp_string(text):
    # json.dumps escapes quotes, backslashes and control characters the way C++ reads them.
    return json.dumps(text, ensure_ascii=True)


def cpp_number(type_name, text):
    if type_name == 'float':
        if not re.search(r'[.eE]', text):
            text += '.0'
        return text + 'f'
    if type_name == 'double':
        return text if re.search(r'[.eE]', text) else text + '.0'
    raise AssertionError(type_name)


def cpp_value(field_type, value):
    if field_type == 'bool':
        return 'true' if value else 'false'
    if field_type in ('int', 'enum'):
        return str(value)
    if field_type == 'unsigned':
        return '%du' % value
    if field_type in ('float', 'double'):
        return cpp_number(field_type, value)
    if field_type == 'string':
        return 'std::string(%s)' % cpp_string(value) if value else 'std::string()'
    element = field_type[5:-1]
    if element == 'string':
        items = [cpp_string(v) for v in value]
    elif element == 'double':
        items = [cpp_number('double', repr(float(v)) if isinstance(v, float) else str(v)) for v in value]
    else:
        items = [str(v) for v in value]
    return '%s{%s}' % (SCALAR_TYPES[field_type], ', '.join(items))


def comment_text(text):
    return text.replace('*/', '* /')


HEADER_NOTE = '// Generated by codegen/generate_parameters.py from %s. Do not edit.\n'


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    with open(path, 'w', encoding='utf-8', newline='\n') as f:
        f.write(text)


def wrap(text, indent, width=100):
    words = text.split()
    lines, line = [], indent + '//'
    for w in words:
        if len(line) + 1 + len(w) > width and line != indent + '//':
            lines.append(line)
            line = indent + '//'
        line += ' ' + w
    if line != indent + '//':
        lines.append(line)
    return lines


def gen_parameters_header(defs):
    out = [HEADER_NOTE % 'parameter_definitions',
           '#ifndef VELMORA_CODEGEN_PARAMETERS_GENERATED_HPP',
           '#define VELMORA_CODEGEN_PARAMETERS_GENERATED_HPP', '',
           '#include <string>', '#include <vector>', '', 'namespace odometry {', '']
    for member, struct, items in defs.parts:
        out.append('struct %s {' % struct)
        for item in items:
            if not isinstance(item, Field):
                continue
            if item.meaning:
                out.extend(wrap(item.meaning, '    '))
            if not item.key:
                out.append('    // Not a configuration key: set by the engine\'s own code.')
            if item.enum_names:
                out.append('    // Position of one of: %s.' % ', '.join(item.enum_names))
            out.append('    %s %s = %s;' % (item.cpp_type, item.name, cpp_value(item.type, item.default)))
        out.append('};')
        out.append('')
    # Enumeration positions by name, for the code that reads the enum fields.
    for member, struct, field in defs.fields():
        if field.enum_names:
            type_name = field.name[0].upper() + field.name[1:]
            out.append('namespace %s {' % type_name)
            for i, n in enumerate(field.enum_names):
                out.append('constexpr int %s = %d;' % (n, i))
            out.append('} // namespace %s' % type_name)
    out += ['', '} // namespace odometry', '', '#endif', '']
    return '\n'.join(out)


def gen_reader(defs, salt):
    out = [HEADER_NOTE % 'parameter_definitions',
           '#include "codegen/parameters.hpp"', '#include "codegen/parameter_reader_support.hpp"', '',
           '#include <stdexcept>', '#include <string>', '#include <vector>', '',
           'namespace odometry {', 'namespace {', '',
           'using velmora_codegen::readEnumeration;', 'using velmora_codegen::secondSpellingGiven;', '']
    # Digests of declared keys, in reading order.
    fields = list(defs.fields())
    out.append('// Digests of the declared keys, in reading order.')
    out.append('const KeyDigest kKeyDigests[%d] = {' % len(fields))
    for i, (member, struct, field) in enumerate(fields):
        out.append('    %s, // %s' % (digest_literal(salt, field.name), field.name))
    out.append('};')
    out.append('')
    # Digests of the second spellings, in reading order.
    spelling_index = {}
    spelled = [(field, key) for member, struct, field in fields for key in field.spellings]
    if spelled:
        out.append('// Digests of the second spellings of declared keys, in reading order.')
        out.append('const KeyDigest kSpellingDigests[%d] = {' % len(spelled))
        for i, (field, key) in enumerate(spelled):
            spelling_index[key] = i
            out.append('    %s, // %s (%s)' % (digest_literal(salt, key), key, field.name))
        out.append('};')
        out.append('')
    enum_index = {}
    for member, struct, field in fields:
        if field.enum_names:
            var = 'kEnum_%s' % field.name
            enum_index[field.name] = var
            out.append('const KeyDigest %s[%d] = {' % (var, len(field.enum_names)))
            for n in field.enum_names:
                out.append('    %s, // %s' % (digest_literal(salt, n), n))
            out.append('};')
    out.append('')
    out.append('// Digests of the parameter-set names, in matching order.')
    out.append('const KeyDigest kSetDigests[%d] = {' % len(defs.sets))
    for name, _ in defs.sets:
        out.append('    %s, // %s' % (digest_literal(salt, name), name))
    out.append('};')
    out.append('')
    out.append('void applyParameterSet(int index, Parameters &p) {')
    out.append('    switch (index) {')
    for i, (name, assignments) in enumerate(defs.sets):
        out.append('    case %d: // %s' % (i, name))
        for field, value in assignments:
            member = next(m for m, s, f in fields if f is field)
            out.append('        p.%s.%s = %s;' % (member, field.name, cpp_value(field.type, value)))
        out.append('        break;')
    out.append('    default:')
    out.append('        break;')
    out.append('    }')
    out.append('}')
    out.append('')
    out.append('} // namespace')
    out.append('')
    out.append('void Parameters::parse(ParameterParser &parser) {')
    out.append('    // Sets first, in list order, so that explicit keys below override them.')
    out.append('    if (parser.has("parameterSets")) {')
    out.append('        const std::vector<std::string> setNames = parser.get<std::vector<std::string>>("parameterSets");')
    out.append('        for (const std::string &setName : setNames) {')
    out.append('            bool matched = false;')
    out.append('            for (int i = 0; i < %d; ++i) {' % len(defs.sets))
    out.append('                if (parser.digestMatches(kSetDigests[i], setName)) {')
    out.append('                    matched = true;')
    out.append('                    applyParameterSet(i, *this);')
    out.append('                }')
    out.append('            }')
    out.append('            if (setName == "none") matched = true;')
    out.append('            if (!matched) throw std::invalid_argument("Unknown parameter set: " + setName);')
    out.append('        }')
    out.append('    }')
    out.append('')
    index = 0
    for member, struct, items in defs.parts:
        for item in items:
            if not isinstance(item, Field):
                out.append('    parser.warnDeprecated(%s, "");' % cpp_string(item[1]))
                continue
            if not item.key:
                continue
            d = 'kKeyDigests[%d]' % index
            target = '%s.%s' % (member, item.name)

            def read(key_digest):
                if item.enum_names:
                    return 'readEnumeration(parser, %s, %s, %d)' % (key_digest, enum_index[item.name],
                                                                    len(item.enum_names))
                return 'parser.getByDigest<%s>(%s)' % (item.cpp_type, key_digest)

            # A second spelling is looked at first, so that giving both
            # spellings is refused before either value is read.
            for key in item.spellings:
                s_digest = 'kSpellingDigests[%d]' % spelling_index[key]
                out.append('    if (secondSpellingGiven(parser, %s, %s)) %s = %s;' % (d, s_digest, target, read(s_digest)))
            out.append('    if (parser.hasDigest(%s)) %s = %s;' % (d, target, read(d)))
            index += 1
    out.append('}')
    out.append('')
    out.append('} // namespace odometry')
    out.append('')
    return '\n'.join(out)


def gen_options_header(options):
    out = [HEADER_NOTE % 'command_line_option_definitions',
           '#ifndef VELMORA_CODEGEN_COMMAND_LINE_OPTIONS_GENERATED_HPP',
           '#define VELMORA_CODEGEN_COMMAND_LINE_OPTIONS_GENERATED_HPP', '',
           '#include <string>', '#include <vector>', '',
           'class ParameterParser;', '',
           '// One row of the developer option listing.',
           'struct CommandLineOptionInfo {',
           '    std::string name;',
           '    std::string alias;       // empty when the option has no short key',
           '    std::string defaultText; // display text only, never parsed',
           '    std::string help;',
           '};', '',
           '// The developer options in listing order; built when the library is loaded.',
           'extern const std::vector<CommandLineOptionInfo> commandLineOptionTable;', '',
           '// Developer options of the tools around the engine, one field per option.',
           'struct CommandLineOptions {']
    for o in options:
        f = o.field
        if o.help:
            out.append('    // %s' % comment_text(o.help))
        if f.enum_names:
            out.append('    // Position of one of: %s.' % ', '.join(f.enum_names))
        out.append('    %s %s = %s;' % (f.cpp_type, f.name, cpp_value(f.type, f.default)))
    out += ['',
            '    // Overwrites every field whose option name or alias the parser holds (name first, then',
            '    // alias, so the alias wins when both are given). Throws std::invalid_argument for a value',
            '    // that does not convert or an unknown enumeration value.',
            '    void parse(ParameterParser &parser);',
            '};', '', '#endif', '']
    return '\n'.join(out)


def gen_options_source(options, salt):
    out = [HEADER_NOTE % 'command_line_option_definitions',
           '#include "codegen/command_line_options.hpp"', '#include "codegen/parameter_reader_support.hpp"', '',
           'const std::vector<CommandLineOptionInfo> commandLineOptionTable = {']
    for o in options:
        out.append('    {%s, %s, %s, %s},' % (cpp_string(o.field.name), cpp_string(o.alias),
                                             cpp_string(o.default_text), cpp_string(o.help)))
    out.append('};')
    out.append('')
    out.append('namespace {')
    keys = []
    for o in options:
        keys.append((o, o.field.name))
        if o.alias:
            keys.append((o, o.alias))
    out.append('const KeyDigest kOptionDigests[%d] = {' % len(keys))
    for o, k in keys:
        out.append('    %s, // %s' % (digest_literal(salt, k), k))
    out.append('};')
    for o in options:
        if o.field.enum_names:
            out.append('const KeyDigest kEnum_%s[%d] = {' % (o.field.name, len(o.field.enum_names)))
            for n in o.field.enum_names:
                out.append('    %s, // %s' % (digest_literal(salt, n), n))
            out.append('};')
    out.append('} // namespace')
    out.append('')
    out.append('void CommandLineOptions::parse(ParameterParser &parser) {')
    for i, (o, k) in enumerate(keys):
        d = 'kOptionDigests[%d]' % i
        f = o.field
        if f.enum_names:
            out.append('    if (parser.hasDigest(%s)) %s = velmora_codegen::readEnumeration(parser, %s, kEnum_%s, %d);' % (
                d, f.name, d, f.name, len(f.enum_names)))
        else:
            out.append('    if (parser.hasDigest(%s)) %s = velmora_codegen::readByDigest<%s>(parser, %s);' % (
                d, f.name, f.cpp_type, d))
    out.append('}')
    out.append('')
    return '\n'.join(out)


def gen_reflection(defs, options, salt):
    out = [HEADER_NOTE % 'parameter_definitions and command_line_option_definitions',
           '// Test-only view of the generated records: field names, types and digests. The library itself',
           '// never holds key names; tests use this to check the records against the definitions.',
           '#ifndef VELMORA_CODEGEN_PARAMETERS_REFLECTION_GENERATED_HPP',
           '#define VELMORA_CODEGEN_PARAMETERS_REFLECTION_GENERATED_HPP', '',
           '#include "codegen/command_line_options.hpp"', '#include "codegen/parameters.hpp"', '',
           '#include <array>', '#include <cstdint>', '#include <string>', '#include <vector>', '',
           'namespace velmora_codegen_reflection {', '',
           'using Digest = std::array<std::uint8_t, 32>;', '',
           'struct KeyInfo {',
           '    const char *part;',
           '    const char *name;',
           '    const char *type; // bool int unsigned float double string list<int> list<double> list<string> enum',
           '    std::vector<std::string> enumNames;',
           '    Digest digest;',
           '};', '']

    def dig(text):
        return 'Digest{{' + ', '.join('0x%02x' % b for b in digest(salt, text)) + '}}'

    out.append('inline const std::vector<KeyInfo> &declaredKeys() {')
    out.append('    static const std::vector<KeyInfo> keys = {')
    for member, struct, f in defs.fields():
        names = '{' + ', '.join(cpp_string(n) for n in (f.enum_names or [])) + '}'
        out.append('        {"%s", "%s", "%s", %s, %s},' % (member, f.name, f.type, names, dig(f.name)))
    out.append('    };')
    out.append('    return keys;')
    out.append('}')
    out.append('')
    out.append('// The second spellings: (spelling, field it sets).')
    out.append('inline const std::vector<std::pair<std::string, std::string>> &secondSpellings() {')
    out.append('    static const std::vector<std::pair<std::string, std::string>> spellings = {')
    for member, struct, f in defs.fields():
        for key in f.spellings:
            out.append('        {%s, %s},' % (cpp_string(key), cpp_string(f.name)))
    out.append('    };')
    out.append('    return spellings;')
    out.append('}')
    out.append('')
    out.append('inline const std::vector<std::string> &deprecatedKeys() {')
    out.append('    static const std::vector<std::string> keys = {')
    for member, struct, items in defs.parts:
        for item in items:
            if not isinstance(item, Field):
                out.append('        %s,' % cpp_string(item[1]))
    out.append('    };')
    out.append('    return keys;')
    out.append('}')
    out.append('')
    out.append('inline const std::vector<std::pair<std::string, Digest>> &parameterSetNames() {')
    out.append('    static const std::vector<std::pair<std::string, Digest>> names = {')
    for name, _ in defs.sets:
        out.append('        {%s, %s},' % (cpp_string(name), dig(name)))
    out.append('    };')
    out.append('    return names;')
    out.append('}')
    out.append('')
    out.append('// Calls f(part, name, field) for every declared field, in reading order.')
    out.append('template <class P, class F> void forEachParameter(P &p, F &&f) {')
    for member, struct, fld in defs.fields():
        out.append('    f("%s", "%s", p.%s.%s);' % (member, fld.name, member, fld.name))
    out.append('}')
    out.append('')
    out.append('struct OptionInfo {')
    out.append('    const char *name;')
    out.append('    const char *alias;')
    out.append('    const char *type;')
    out.append('    std::vector<std::string> enumNames;')
    out.append('};')
    out.append('')
    out.append('inline const std::vector<OptionInfo> &commandLineOptions() {')
    out.append('    static const std::vector<OptionInfo> options = {')
    for o in options:
        names = '{' + ', '.join(cpp_string(n) for n in (o.field.enum_names or [])) + '}'
        out.append('        {"%s", "%s", "%s", %s},' % (o.field.name, o.alias, o.field.type, names))
    out.append('    };')
    out.append('    return options;')
    out.append('}')
    out.append('')
    out.append('// Calls f(name, field) for every developer option, in listing order.')
    out.append('template <class O, class F> void forEachCommandLineOption(O &o, F &&f) {')
    for o in options:
        out.append('    f("%s", o.%s);' % (o.field.name, o.field.name))
    out.append('}')
    out.append('')
    out.append('} // namespace velmora_codegen_reflection')
    out.append('')
    out.append('#endif')
    out.append('')
    return '\n'.join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--definitions', required=True)
    ap.add_argument('--options', required=True)
    ap.add_argument('--salt', required=True)
    ap.add_argument('--out', required=True, help='output folder; files go to <out>/codegen/')
    args = ap.parse_args()
    if not re.match(r'^[A-Za-z0-9]{17}$', args.salt):
        raise DefinitionError('the key digest salt must be 17 ASCII letters and digits')
    defs = Definitions(args.definitions)
    options = read_options(args.options)
    clash = (set(defs.fields_by_name) | set(defs.spellings)) & set(k for o in options for k in (o.field.name, o.alias) if k)
    if clash:
        raise DefinitionError('developer options reuse declared keys: %s' % ', '.join(sorted(clash)))
    out_dir = os.path.join(args.out, 'codegen')
    os.makedirs(out_dir, exist_ok=True)
    write_if_changed(os.path.join(out_dir, 'parameters_generated.hpp'), gen_parameters_header(defs))
    write_if_changed(os.path.join(out_dir, 'parameters_reader_generated.cpp'), gen_reader(defs, args.salt))
    write_if_changed(os.path.join(out_dir, 'command_line_options_generated.hpp'), gen_options_header(options))
    write_if_changed(os.path.join(out_dir, 'command_line_options_generated.cpp'), gen_options_source(options, args.salt))
    write_if_changed(os.path.join(out_dir, 'parameters_reflection_generated.hpp'),
                     gen_reflection(defs, options, args.salt))


if __name__ == '__main__':
    try:
        main()
    except DefinitionError as e:
        sys.stderr.write('generate_parameters.py: %s\n' % e)
        sys.exit(1)
