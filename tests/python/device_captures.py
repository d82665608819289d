"""The rendered device capture shared by the tests of the simulated depth
camera and of the depth-camera plugin (Python and native): `seconds` of
`velmora-make-sample --device --png --truth` (2 s still, then the motion),
rendered once and kept in the shared test cache (sample_cache.py) for as
long as the code that makes it stays the same. Processes that ask at the
same time take turns; the first renders, the others wait and reuse it. For
reading only."""

import shutil

import sample_cache

# The whole device sample: the sample tool's default 20 s (2 s still, then
# the motion). The plugin's end-to-end run plays it, and the tests that
# replay the whole sample read the same folder, so that it is rendered once.
WHOLE_SAMPLE_SECONDS = 20


def cached_capture(build_dir, seconds):
    """(folder, None), or (None, why) when the capture cannot be made here."""
    if not sample_cache.sample_tool(build_dir).exists():
        return None, 'velmora-make-sample is not built'
    if shutil.which('ffmpeg') is None:
        return None, 'ffmpeg is not installed (the engine that records the capture needs it)'
    folder = sample_cache.made_sample(build_dir, ['--device', '--png', '--truth', '--duration=%d' % seconds],
                                      name='capture', timeout=600)
    return folder, None
