#!/usr/bin/env python3
"""Installs the built tree into a scratch prefix and imports velmora from it.

A fresh interpreter, started outside the build tree with only the installed
module folder on its path, must import the installed module, which must load
the installed libvelmora.so, not the one in the build tree. The module's type
stubs are installed beside it.

    check_python_install.py --binary-dir BUILD --work-dir DIR --python-dir RELATIVE
"""

import argparse
import os
import shutil
import subprocess
import sys

IMPORT_CHECK = r'''
import os, sys
import velmora
prefix = os.path.realpath(sys.argv[1])
def inside(path):
    return os.path.realpath(path).startswith(prefix + os.sep)
assert inside(velmora.__file__), velmora.__file__
libraries = {line.split()[-1] for line in open('/proc/self/maps') if 'libvelmora.so' in line}
assert libraries and all(inside(path) for path in libraries), libraries
pose = velmora.Pose.fromMatrix(2.5, [[1, 0, 0, 4], [0, 1, 0, 5], [0, 0, 1, 6], [0, 0, 0, 1]])
assert (pose.time, pose.position.x, pose.asMatrix()[2][3]) == (2.5, 4.0, 6.0)
print('imported', velmora.__file__, 'with', ' '.join(sorted(libraries)))
'''


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--binary-dir', required=True)
    parser.add_argument('--work-dir', required=True)
    parser.add_argument('--python-dir', required=True, help='install folder of the module, relative to the prefix')
    arguments = parser.parse_args()

    shutil.rmtree(arguments.work_dir, ignore_errors=True)
    prefix = os.path.join(arguments.work_dir, 'prefix')
    subprocess.run(['cmake', '--install', arguments.binary_dir, '--prefix', prefix], check=True,
                   stdout=subprocess.DEVNULL)

    module_dir = os.path.join(prefix, arguments.python_dir)
    installed = sorted(os.listdir(module_dir))
    # The module and its type stubs as a stub-only package.
    if (len(installed) != 2 or installed[0] != 'velmora-stubs' or not installed[1].startswith('velmora.cpython-')
            or sorted(os.listdir(os.path.join(module_dir, 'velmora-stubs'))) != ['__init__.pyi', 'depthai.pyi', 'mapping.pyi']):
        sys.exit('expected the velmora module and velmora-stubs in %s, found %s' % (module_dir, installed))

    environment = {name: value for name, value in os.environ.items() if not name.startswith('PYTHON')}
    environment['PYTHONPATH'] = module_dir
    subprocess.run([sys.executable, '-c', IMPORT_CHECK, prefix], check=True, cwd=arguments.work_dir,
                   env=environment, timeout=120)


if __name__ == '__main__':
    main()
