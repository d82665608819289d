"""The rendered device capture shared by the tests of the simulated depth
camera and of the depth-camera plugin (Python and native): `seconds` of
`velmora-make-sample --device --png --truth` (2 s still, then the motion),
rendered once and kept under the build tree for as long as the sample tool
stays the same (a rebuilt tool makes it again). Processes that ask at the
same time take turns on a lock file; the first renders, the others wait and
reuse it."""

import fcntl
import shutil
import subprocess

# The whole device sample: the sample tool's default 20 s (2 s still, then
# the motion). The plugin's end-to-end run plays it, and the tests that
# replay the whole sample read the same folder, so that it is rendered once.
WHOLE_SAMPLE_SECONDS = 20


def cached_capture(build_dir, seconds):
    """(folder, None), or (None, why) when the capture cannot be made here."""
    tool = build_dir / 'bin' / 'velmora-make-sample'
    if not tool.exists():
        return None, 'velmora-make-sample is not built'
    if shutil.which('ffmpeg') is None:
        return None, 'ffmpeg is not installed (the engine that records the capture needs it)'
    made = tool.stat()
    cache = build_dir / 'tests' / 'python' / 'device-captures'
    folder = cache / ('%ds-%d-%d' % (seconds, made.st_mtime_ns, made.st_size))
    cache.mkdir(parents=True, exist_ok=True)
    with open(cache.parent / 'device-captures.lock', 'w') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not folder.exists():
            # Captures of an older tool, and what a failed run left.
            for old in cache.iterdir():
                if old.name.startswith('%ds-' % seconds) or not old.name[:1].isdigit():
                    shutil.rmtree(old, ignore_errors=True)
            result = subprocess.run([str(tool), str(folder), '--device', '--png', '--truth',
                                     '--duration=%d' % seconds], capture_output=True, text=True, timeout=600)
            if result.returncode != 0:
                raise RuntimeError('velmora-make-sample failed: %s' % result.stderr)
    return folder, None
