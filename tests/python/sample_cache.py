"""The tests' generated inputs (sample recordings, device captures) kept
between runs in one folder that every clone on the machine shares, so that a
clean clone of a commit that another clone already tested makes nothing
again.

Where: $VELMORA_TEST_CACHE_DIR when set (an empty value means the build
tree's tests/ folder); otherwise the build tree when CCACHE_DISABLE is set (a
cold run stays cold), else ${XDG_CACHE_HOME:-$HOME/.cache}/velmora-tests. The
C++ tests keep their rendered clips in the same folder (render-cache/, by
the same rule in tests/support/data_paths.cpp); these entries go into
samples/.

An entry is named by everything that decides its bytes: the arguments of
whatever makes it, and a digest of the sources of the code that makes it
(not of the built programs, which hold the build tree's path) and of the
build's compiler settings. It is made under a temporary name and renamed
into place, with a manifest of its files' sizes and checksums that is
checked on the first use in each process; one that is damaged or cut short
is made again. Processes that want the same entry take turns on an advisory
lock that dies with its holder. A process that uses an entry holds a shared
lock on it until it ends, so that nothing removes or replaces it under
the process's feet.

Entries are handed out for reading only: a test that changes files in its
sample works on a copy of its own. check_handed_out() tells whether a test
changed one all the same.
"""

import fcntl
import functools
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import threading
import time
import uuid

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent.parent

# The code behind the sample tool's recordings: the tool (tools/) on the
# engine that records them (every library folder, its build files).
ENGINE_CODE = ('CMakeLists.txt', 'cmake', 'include', 'core', 'codegen', 'theia', 'tracker', 'odometry',
               'reconstruction', 'slam', 'api', 'recorder', 'replay', 'wrappers', 'tools')

# Entries no process used for this long go when another is stored: the
# folder is shared by clones of other commits, which may be running now.
IDLE_BEFORE_REMOVAL = 3600.0

MANIFEST = 'manifest.json'


def cache_folder(build_dir, environment=None):
    """The folder that holds the shared test data (see the module's text)."""
    environment = os.environ if environment is None else environment
    build_tree = pathlib.Path(build_dir) / 'tests'
    chosen = environment.get('VELMORA_TEST_CACHE_DIR')
    if chosen is not None:
        return pathlib.Path(chosen) if chosen else build_tree
    if 'CCACHE_DISABLE' in environment:
        return build_tree
    if environment.get('XDG_CACHE_HOME'):
        return pathlib.Path(environment['XDG_CACHE_HOME']) / 'velmora-tests'
    # Without a home folder there is no per-user place: the build tree's.
    if not environment.get('HOME'):
        return build_tree
    return pathlib.Path(environment['HOME']) / '.cache' / 'velmora-tests'


@functools.lru_cache(maxsize=None)
def code_digest(paths=ENGINE_CODE, source_dir=SOURCE_DIR):
    """A digest of the files under `paths` (relative to `source_dir`): their
    paths relative to it and their contents, so the same in every clone."""
    digest = hashlib.sha256()
    files = []
    for name in paths:
        path = pathlib.Path(source_dir) / name
        if path.is_file():
            files.append(path)
        for folder, folders, names in os.walk(path):
            folders[:] = sorted(f for f in folders if f != '__pycache__')
            files.extend(pathlib.Path(folder) / n for n in names if not n.endswith('.pyc'))
    for path in sorted(files):
        digest.update(str(path.relative_to(source_dir)).encode() + b'\0')
        digest.update(hashlib.sha256(path.read_bytes()).digest())
    return digest.hexdigest()


# Build settings that change what the compiled code computes; the rest of
# the build's cache holds its own paths.
_BUILD_SETTINGS = ('CMAKE_BUILD_TYPE:', 'CMAKE_CXX_COMPILER:', 'CMAKE_CXX_FLAGS', 'CMAKE_C_COMPILER:', 'CMAKE_C_FLAGS',
                   'VELMORA_SANITIZE:')


@functools.lru_cache(maxsize=None)
def build_settings(build_dir):
    """The build's compiler and flags (from its CMake cache) and the ffmpeg
    that encodes recordings' videos, as a text for a key."""
    lines = []
    try:
        with open(pathlib.Path(build_dir) / 'CMakeCache.txt') as cache:
            lines = sorted(line.strip() for line in cache if line.startswith(_BUILD_SETTINGS))
    except OSError:
        pass
    ffmpeg = shutil.which('ffmpeg')
    if ffmpeg:
        version = subprocess.run([ffmpeg, '-version'], capture_output=True, text=True, timeout=60).stdout
        lines.append(version.splitlines()[0] if version else '')
    return '\n'.join(lines)


def _file_checksum(path):
    with open(path, 'rb') as data:
        return hashlib.file_digest(data, 'sha256').hexdigest()


def _listing(folder):
    """{relative path: file} of every file below `folder`."""
    files = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = pathlib.Path(parent) / name
            files[str(path.relative_to(folder))] = path
    return files


class _Lock:
    """An advisory lock on `path` (flock), which the system drops when its
    holder ends. A lock file that another process removed while this one
    waited is opened again, so that two holders never hold two files."""

    def __init__(self, path, shared=False, wait=True):
        self.path = path
        self.fd = None
        flags = (fcntl.LOCK_SH if shared else fcntl.LOCK_EX) | (0 if wait else fcntl.LOCK_NB)
        while True:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
            try:
                fcntl.flock(fd, flags)
            except BlockingIOError:
                os.close(fd)
                return
            try:
                same = os.stat(path).st_ino == os.fstat(fd).st_ino
            except FileNotFoundError:
                same = False
            if same:
                self.fd = fd
                return
            os.close(fd)

    @property
    def held(self):
        return self.fd is not None

    def share(self):
        """Turns a held exclusive lock into a shared one."""
        fcntl.flock(self.fd, fcntl.LOCK_SH)

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *error):
        self.release()


# This process's entries: {entry folder: (handed-out folder, its files'
# sizes and times)}, with the shared locks that keep them, held to the end.
_handed_out = {}
_use_locks = []
_process_lock = threading.Lock()


def _snapshot(folder):
    return {name: (path.stat().st_size, path.stat().st_mtime_ns) for name, path in _listing(folder).items()}


def _verified(entry, key_text):
    """The entry holds its key and every file of its manifest, unchanged."""
    try:
        manifest = json.loads((entry / MANIFEST).read_text())
        if manifest.get('key') != key_text:
            return False
        files = _listing(entry / 'data')
        if sorted(files) != sorted(manifest['files']):
            return False
        for name, (size, checksum) in manifest['files'].items():
            if files[name].stat().st_size != size or _file_checksum(files[name]) != checksum:
                return False
        return True
    except (OSError, ValueError, KeyError, TypeError):
        return False


def _remove(path):
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            path.unlink()
        except FileNotFoundError:
            pass


def _remove_idle(samples):
    """Entries that no process uses and that none used for
    IDLE_BEFORE_REMOVAL, and what makers that died left."""
    now = time.time()
    for path in samples.iterdir():
        name = path.name
        if name.endswith('.lock'):
            continue
        entry_name = name.split('.', 1)[0]
        with _Lock(samples / (entry_name + '.make.lock'), wait=False) as making:
            if not making.held:
                continue
            if '.' in name:  # a maker's temporary or an old entry being removed
                _remove(path)
                continue
            try:
                used = (path / MANIFEST).stat().st_mtime
            except OSError:
                used = 0.0
            if now - used < IDLE_BEFORE_REMOVAL:
                continue
            with _Lock(samples / (entry_name + '.use.lock'), wait=False) as using:
                if using.held:
                    _remove(path)
                    _remove(samples / (entry_name + '.use.lock'))
                    _remove(samples / (entry_name + '.make.lock'))


def _key_text(name, key):
    return json.dumps([name] + [str(k) for k in key])


def entry_name_of(name, key):
    """The name of the entry of folder `name` made for `key`."""
    return hashlib.sha256(_key_text(name, key).encode()).hexdigest()[:32]


def entry(build_dir, name, key, make, keep=None):
    """The folder `name` made by `make(folder)`, from the shared cache: made
    once for `key` (a list of texts that, with the folder's name, decide
    every byte of it) and read by every test and process after that. For
    reading only. `keep(folder)` tells whether a made folder may be kept (a
    maker can have a bad day: a recording that lost frames); one that may not
    is handed out to this caller alone and made again for the next."""
    samples = cache_folder(build_dir) / 'samples'
    key_text = _key_text(name, key)
    entry_name = entry_name_of(name, key)
    folder = samples / entry_name
    with _process_lock:
        if folder in _handed_out:
            return _handed_out[folder][0]
    samples.mkdir(parents=True, exist_ok=True)
    with _Lock(samples / (entry_name + '.make.lock')):
        if _verified(folder, key_text):
            use = _Lock(samples / (entry_name + '.use.lock'), shared=True)
        else:
            use = _Lock(samples / (entry_name + '.use.lock'), wait=False)
            if not use.held:
                # The damaged entry is still read by a process that took it
                # before: this caller gets a copy of its own.
                return _private(samples, name, make)
            # Makers hold the lock this one holds: what makers of this
            # entry left is from makers that died.
            for leftover in samples.glob(entry_name + '.*-*'):
                _remove(leftover)
            made = _make(samples, entry_name, name, key_text, make)
            if keep is not None and not keep(made / 'data' / name):
                use.release()
                return _private(samples, name, lambda folder: os.rename(made / 'data' / name, folder),
                                leftover=made)
            _remove_idle(samples)
            if folder.exists():
                old = samples / ('%s.old-%s' % (entry_name, uuid.uuid4().hex))
                os.rename(folder, old)
                _remove(old)
            os.rename(made, folder)
            use.share()
        os.utime(folder / MANIFEST)
    with _process_lock:
        _use_locks.append(use)
        _handed_out[folder] = (folder / 'data' / name, _snapshot(folder / 'data' / name))
    return folder / 'data' / name


def _make(samples, entry_name, name, key_text, make):
    """A finished entry under a temporary name."""
    temporary = samples / ('%s.tmp-%d-%s' % (entry_name, os.getpid(), uuid.uuid4().hex))
    try:
        (temporary / 'data').mkdir(parents=True)
        make(temporary / 'data' / name)
        files = {n: (p.stat().st_size, _file_checksum(p)) for n, p in _listing(temporary / 'data').items()}
        (temporary / MANIFEST).write_text(json.dumps({'key': key_text, 'files': files}, indent=1, sort_keys=True))
        return temporary
    except BaseException:
        _remove(temporary)
        raise


def _private(samples, name, make, leftover=None):
    """A folder of this process alone, beside the entries: held (a use lock)
    until the process ends, removed by a later store after that."""
    private_name = 'private-%d-%s' % (os.getpid(), uuid.uuid4().hex)
    use = _Lock(samples / (private_name + '.use.lock'), shared=True)
    with _process_lock:
        _use_locks.append(use)
    (samples / private_name).mkdir()
    try:
        make(samples / private_name / name)
    finally:
        if leftover is not None:
            _remove(leftover)
    return samples / private_name / name


def check_handed_out():
    """Entries this process handed out that changed since (a file added,
    removed or written): a list of texts, empty when all are as made."""
    changed = []
    with _process_lock:
        handed = list(_handed_out.items())
    for folder, (data, before) in handed:
        after = _snapshot(data)
        if after != before:
            names = sorted(n for n in set(before) | set(after) if before.get(n) != after.get(n))
            changed.append('%s: %s' % (data, ', '.join(names)))
    return changed


def sample_tool(build_dir):
    return pathlib.Path(build_dir) / 'bin' / 'velmora-make-sample'


def no_dropped_frames(folder):
    """A recorder that falls behind (a very busy machine) stores frame
    records without their pictures: such a recording is not the clip."""
    data = pathlib.Path(folder) / 'data.jsonl'
    return not data.exists() or '"droppedFrame"' not in data.read_text()


def made_sample(build_dir, arguments, name='sample', timeout=1800):
    """The folder of `velmora-make-sample FOLDER ARGUMENTS...`, from the
    shared cache, for reading only."""
    tool = sample_tool(build_dir)
    arguments = [str(a) for a in arguments]

    def make(folder):
        done = subprocess.run([str(tool), str(folder)] + arguments, capture_output=True, text=True,
                              timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError('velmora-make-sample %s failed (exit %d): %s' % (' '.join(arguments), done.returncode,
                                                                                done.stderr))

    return entry(build_dir, name, sample_key(build_dir, arguments), make, keep=no_dropped_frames)


def sample_key(build_dir, arguments):
    """The key of the sample tool's recording for `arguments`."""
    return ['velmora-make-sample'] + [str(a) for a in arguments] + [code_digest(), build_settings(str(build_dir))]
