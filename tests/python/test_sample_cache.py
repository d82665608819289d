"""The shared cache of the tests' generated inputs: an entry is named by all
that decides its bytes (and by nothing of the clone), made once however many
processes ask at once, checked on first use and made again when damaged,
and found where the environment says."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import sample_cache

HERE = pathlib.Path(__file__).resolve().parent


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """A cache folder of the test's own, and a record of this process's
    entries apart from the session's (whose end checks them)."""
    monkeypatch.setenv('VELMORA_TEST_CACHE_DIR', str(tmp_path / 'shared'))
    monkeypatch.setattr(sample_cache, '_handed_out', {})
    monkeypatch.setattr(sample_cache, '_use_locks', [])
    return tmp_path / 'shared' / 'samples'


class Maker:
    """Makes a small folder (two files, one in a sub-folder) and counts how
    often it was asked."""

    def __init__(self, text='pictures'):
        self.text = text
        self.calls = 0

    def __call__(self, folder):
        self.calls += 1
        (folder / 'frames').mkdir(parents=True)
        (folder / 'data.jsonl').write_text('{"time": 1}\n' * 50)
        (folder / 'frames' / '0.png').write_text(self.text)


def get(build, maker, key=('a', 'b'), keep=None):
    # A new process would start with no entry of its own: forget them.
    sample_cache._handed_out.clear()
    return sample_cache.entry(build, 'clip', list(key), maker, keep=keep)


@pytest.mark.parametrize('environment, expected', [
    ({'HOME': '/home/u'}, '/home/u/.cache/velmora-tests'),
    ({'HOME': '/home/u', 'XDG_CACHE_HOME': '/x'}, '/x/velmora-tests'),
    ({'HOME': '/home/u', 'XDG_CACHE_HOME': ''}, '/home/u/.cache/velmora-tests'),
    ({'HOME': '/home/u', 'VELMORA_TEST_CACHE_DIR': '/c'}, '/c'),
    ({'HOME': '/home/u', 'VELMORA_TEST_CACHE_DIR': ''}, 'BUILD/tests'),
    ({'HOME': '/home/u', 'CCACHE_DISABLE': '1'}, 'BUILD/tests'),
    ({'HOME': '/home/u', 'CCACHE_DISABLE': ''}, 'BUILD/tests'),
    ({'CCACHE_DISABLE': '1', 'VELMORA_TEST_CACHE_DIR': '/c'}, '/c'),
    ({}, 'BUILD/tests'),
], ids=['unset', 'xdg', 'empty xdg', 'set', 'empty', 'ccache off', 'ccache off empty', 'ccache off but set',
        'no home'])
def test_the_folder_follows_the_environment(environment, expected):
    assert sample_cache.cache_folder('BUILD', environment) == pathlib.Path(expected)


def test_keys_name_every_input_and_nothing_of_the_clone(tmp_path):
    for clone in ('one', 'two'):
        shutil.copytree(HERE / 'simulated_depthai', tmp_path / clone / 'tools', ignore=shutil.ignore_patterns(
            '__pycache__'))
        (tmp_path / clone / 'CMakeLists.txt').write_text('project(x)\n')
    digest = sample_cache.code_digest(('CMakeLists.txt', 'tools'), tmp_path / 'one')
    assert digest == sample_cache.code_digest(('CMakeLists.txt', 'tools'), tmp_path / 'two')

    edited = tmp_path / 'two' / 'tools' / 'depthai' / '__init__.py'
    edited.write_text(edited.read_text() + '\n')
    added = tmp_path / 'one' / 'tools' / 'new.txt'
    added.write_text('')
    sample_cache.code_digest.cache_clear()
    assert sample_cache.code_digest(('CMakeLists.txt', 'tools'), tmp_path / 'two') != digest
    assert sample_cache.code_digest(('CMakeLists.txt', 'tools'), tmp_path / 'one') != digest

    base = ('clip', ['--png', '--duration=4', digest, 'settings'])
    variants = [('other', base[1]), ('clip', ['--png', '--duration=5', digest, 'settings']),
                ('clip', ['--png', digest, 'settings']), ('clip', ['--png', '--duration=4', 'other', 'settings']),
                ('clip', ['--png', '--duration=4', digest, 'other settings']),
                ('clip', ['--png', '--duration=4', digest, 'settings', '--mono'])]
    names = {sample_cache.entry_name_of(*base)} | {sample_cache.entry_name_of(*v) for v in variants}
    assert len(names) == 1 + len(variants)
    assert sample_cache.entry_name_of(*base) == sample_cache.entry_name_of('clip', list(base[1]))


def test_the_real_code_digest_is_that_of_a_copy_elsewhere(tmp_path):
    root = sample_cache.SOURCE_DIR
    for name in sample_cache.ENGINE_CODE:
        if (root / name).is_dir():
            shutil.copytree(root / name, tmp_path / name, ignore=shutil.ignore_patterns('__pycache__', '*.pyc'))
        else:
            shutil.copy(root / name, tmp_path / name)
    assert sample_cache.code_digest(source_dir=tmp_path) == sample_cache.code_digest()


def test_an_entry_is_made_once_and_read_back(cache, tmp_path):
    maker = Maker()
    first = get(tmp_path, maker)
    assert first.name == 'clip' and (first / 'frames' / '0.png').read_text() == 'pictures'
    assert get(tmp_path, maker) == first
    assert maker.calls == 1
    assert not [p for p in cache.iterdir() if '.tmp-' in p.name]
    # Another key: another entry.
    assert get(tmp_path, maker, key=('a', 'c')) != first
    assert maker.calls == 2
    assert sample_cache.check_handed_out() == []


def flip_a_byte(entry):
    picture = entry / 'frames' / '0.png'
    data = bytearray(picture.read_bytes())
    data[0] ^= 1
    picture.write_bytes(bytes(data))


def set_aside_as_a_dead_makers(entry):
    # What a maker killed half-way leaves: a temporary folder, no entry.
    top = entry.parent.parent
    shutil.rmtree(entry.parent.parent / 'data' / 'clip' / 'frames')
    os.rename(top, top.parent / (top.name + '.tmp-1-0'))


@pytest.mark.parametrize('damage', [
    flip_a_byte,
    lambda entry: (entry / 'data.jsonl').write_text('{"time": 1}\n'),
    lambda entry: (entry / 'frames' / '0.png').unlink(),
    lambda entry: (entry / 'frames' / 'extra.png').write_text('x'),
    lambda entry: (entry.parent.parent / sample_cache.MANIFEST).unlink(),
    lambda entry: (entry.parent.parent / sample_cache.MANIFEST).write_text('{"key": '),
    lambda entry: shutil.rmtree(entry),
    set_aside_as_a_dead_makers,
], ids=['byte flipped', 'cut short', 'file removed', 'file added', 'no manifest', 'manifest cut', 'folder gone',
        'maker died'])
def test_damaged_or_partial_entries_are_made_again(cache, tmp_path, damage):
    maker = Maker()
    entry = get(tmp_path, maker)
    damage(entry)
    # This process's locks stand for those of a process that ended.
    for lock in sample_cache._use_locks:
        lock.release()
    again = get(tmp_path, maker)
    assert maker.calls == 2
    assert again == entry
    assert (again / 'frames' / '0.png').read_text() == 'pictures'
    assert sorted(p.name for p in again.rglob('*')) == ['0.png', 'data.jsonl', 'frames']
    get(tmp_path, maker)
    assert maker.calls == 2
    assert sorted(p.name for p in cache.iterdir() if not p.name.endswith('.lock')) == [entry.parent.parent.name]


def test_a_change_to_a_handed_out_entry_is_told(cache, tmp_path):
    entry = get(tmp_path, Maker())
    assert sample_cache.check_handed_out() == []
    (entry / 'frames' / 'extra.png').write_text('x')
    assert sample_cache.check_handed_out() == ['%s: frames/extra.png' % entry]


def test_a_damaged_entry_in_use_elsewhere_is_left_and_a_copy_made(cache, tmp_path):
    maker = Maker()
    entry = get(tmp_path, maker)
    flip_a_byte(entry)
    # This process still holds the entry, as another process would.
    own = get(tmp_path, maker)
    assert own != entry and own.name == 'clip'
    assert (own / 'frames' / '0.png').read_text() == 'pictures'
    assert (entry / 'frames' / '0.png').read_text() != 'pictures'


def test_a_folder_that_may_not_be_kept_is_handed_out_once(cache, tmp_path):
    maker = Maker()
    first = get(tmp_path, maker, keep=lambda folder: False)
    assert (first / 'frames' / '0.png').read_text() == 'pictures'
    second = get(tmp_path, maker, keep=lambda folder: False)
    assert maker.calls == 2 and second != first
    assert not (cache / sample_cache.entry_name_of('clip', ['a', 'b'])).exists()


def test_entries_unused_for_a_while_go_when_another_is_stored(cache, tmp_path):
    maker = Maker()
    kept = get(tmp_path, maker, key=('kept',))
    idle = get(tmp_path, maker, key=('idle',))
    for lock in sample_cache._use_locks:
        lock.release()
    in_use = get(tmp_path, maker, key=('in use',))
    long_ago = 0
    for entry in (idle, in_use):
        os.utime(entry.parent.parent / sample_cache.MANIFEST, (long_ago, long_ago))
    get(tmp_path, maker, key=('new',))
    assert kept.exists() and in_use.exists()
    assert not idle.exists()


MAKER_PROCESS = '''
import pathlib, sys, time
sys.path.insert(0, sys.argv[1])
import sample_cache
def make(folder):
    with open(sys.argv[3], 'a') as log:
        log.write('made\\n')
    time.sleep(1)
    folder.mkdir()
    (folder / 'data.jsonl').write_text('{}\\n')
print(sample_cache.entry(sys.argv[2], 'clip', ['shared'], make))
'''


def test_concurrent_makers_make_one_entry(cache, tmp_path):
    log = tmp_path / 'made.txt'
    children = [subprocess.Popen([sys.executable, '-c', MAKER_PROCESS, str(HERE), str(tmp_path), str(log)],
                                 stdout=subprocess.PIPE, text=True) for _ in range(4)]
    folders = {child.communicate(timeout=120)[0].strip() for child in children}
    assert [child.returncode for child in children] == [0] * 4
    assert log.read_text() == 'made\n'
    assert len(folders) == 1
    entry = pathlib.Path(folders.pop())
    assert (entry / 'data.jsonl').read_text() == '{}\n'
    manifest = json.loads((entry.parent.parent / sample_cache.MANIFEST).read_text())
    assert list(manifest['files']) == ['clip/data.jsonl']
