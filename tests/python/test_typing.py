"""The module's type stubs (wrappers/oak/python/stubs/velmora/__init__.pyi):
mypy --strict accepts a program written against them and refuses one that
misuses the module, and the stubs name what the module has."""

import inspect
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import velmora

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
STUBS = ROOT / 'wrappers' / 'oak' / 'python' / 'stubs'
USAGES = [pathlib.Path(__file__).resolve().parent / 'typing' / name for name in ('replay_usage.py', 'depthai_usage.py')]


def mypy(paths, tmp_path):
    try:
        import mypy  # noqa: F401
    except ImportError:
        if os.environ.get('CI'):
            raise
        pytest.skip('mypy is not installed (scripts/setup.sh installs Debian\'s mypy)')
    return subprocess.run([sys.executable, '-m', 'mypy', '--strict', '--no-incremental',
                           '--cache-dir', str(tmp_path / 'cache')] + [str(p) for p in paths],
                          capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, MYPYPATH=str(STUBS)))


def test_strict_mypy_accepts_the_usage_examples(tmp_path):
    result = mypy(USAGES, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_strict_mypy_refuses_misuse(tmp_path):
    bad = tmp_path / 'misuse.py'
    bad.write_text(textwrap.dedent('''
        import velmora
        velmora.Replay(42)
        replay = velmora.Replay('recording')
        replay.setOutputCallback(lambda output, frames: None)
        replay.setPlaybackSpeed('fast')
        name: str = velmora.Vector3d().x
        def on_map(output: velmora.mapping.MapperOutput) -> None:
            key: str = list(output.map.keyFrames)[0]
            output.mesh.getPositionData()
            output.finalMap = True
            output.map.keyFrames[0].frameSet.getUndistortedFrame(output.map)
        velmora.Replay('recording', lambda output, frames: None)
        velmora.Replay('recording', mapperCallback=lambda output: output.frameSet)
    '''))
    result = mypy([bad], tmp_path)
    assert result.returncode == 1
    lines = [line for line in result.stdout.splitlines() if ': error: ' in line]
    expected = {'3', '5', '6', '7', '9', '10', '11', '12', '13', '14'}
    assert {line.split(':')[1] for line in lines} == expected, result.stdout


def test_strict_mypy_refuses_misuse_of_the_depthai_submodule(tmp_path):
    bad = tmp_path / 'misuse.py'
    bad.write_text(textwrap.dedent('''
        import velmora
        from velmora import depthai as vd
        c = vd.Configuration()
        c.monoQueueSize = 'eight'
        p = vd.Pipeline(object(), c, lambda output, extra: None)
        p.hooks = p.hooks
        s = p.startSession(object())
        t: float = s.getOutput().pose.time
        s.addTrigger('now', 1)
        s.addGnss(1.0, velmora.Pose(), [[1.0]])
        vd.Pipeline(object(), c, useSlam=True)
        c.internalParameters = {1: 'one'}
    '''))
    result = mypy([bad], tmp_path)
    assert result.returncode == 1
    lines = [line for line in result.stdout.splitlines() if ': error: ' in line]
    assert {line.split(':')[1] for line in lines} == {'5', '6', '7', '9', '10', '11', '12', '13'}, result.stdout


@pytest.mark.parametrize('module, stub', [(velmora, '__init__.pyi'), (velmora.mapping, 'mapping.pyi'),
                                          (velmora.depthai, 'depthai.pyi')],
                         ids=['velmora', 'velmora.mapping', 'velmora.depthai'])
def test_stubs_name_every_class_and_public_member(module, stub):
    text = (STUBS / 'velmora' / stub).read_text()
    bodies = {}
    for block in text.split('\nclass ')[1:]:
        header, body = block.split(':\n', 1)
        name, _, base = header.partition('(')
        bodies[name] = body + bodies.get(base.rstrip(')'), '')
    module_classes = [name for name, value in vars(module).items() if inspect.isclass(value)]
    assert sorted(name for name in bodies if not name.startswith('_')) == sorted(module_classes)
    for name in module_classes:
        body = bodies[name]
        for member, value in vars(getattr(module, name)).items():
            if member.startswith('_') and member not in ('__init__', '__enter__', '__exit__'):
                continue
            if type(value).__name__ == 'wrapper_descriptor':
                continue  # Python's own slot: a class without a constructor
            assert 'def %s(' % member in body or '    %s:' % member in body, '%s.%s' % (name, member)
