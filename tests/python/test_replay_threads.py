"""velmora.Replay used from several threads, each case in a fresh
interpreter (a fault here used to end the process): a callback that drops the
last reference to its replay, callbacks replaced while the replay plays, a
second reader, and construction that lets other threads run.

Every script prints what it saw as one JSON line; the process must exit 0.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import synthetic_recording
from test_replay import assert_every_frame


def run_script(script, *arguments, timeout=120, environment=None):
    result = subprocess.run([sys.executable, '-c', textwrap.dedent(script)] + [str(a) for a in arguments],
                            capture_output=True, text=True, timeout=timeout,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **(environment or {})))
    assert result.returncode == 0, result.stderr
    assert 'terminate called' not in result.stderr
    assert 'Malformed JSON' not in result.stderr, result.stderr
    lines = result.stdout.splitlines()
    assert lines, result.stderr
    return json.loads(lines[-1]), result.stderr


DROP_INSIDE = '''
    import json, sys, threading, weakref, velmora

    class Token:
        pass

    class Player:
        """Keeps its replay and lets go of it from inside a callback."""

        def __init__(self, folder, setter):
            self.replay = velmora.Replay(folder)
            self.replay.setPlaybackSpeed(-1)
            self.seen = 0
            self.dropped = threading.Event()
            # Held only by the callback: it goes when the replay's teardown
            # releases the callback.
            token = Token()
            self.released = threading.Event()
            weakref.finalize(token, self.released.set)
            if setter == 'setOutputCallback':
                self.replay.setOutputCallback(lambda output: self.on_output(output, token))
            else:
                self.replay.setExtendedOutputCallback(lambda output, frames: self.on_output(output, token))

        def on_output(self, output, token):
            self.seen += 1
            if self.seen == 10:
                self.replay = None  # the last reference, dropped on the engine's output thread
                self.dropped.set()

    player = Player(sys.argv[1], sys.argv[2])
    player.replay.startReplay()
    assert player.dropped.wait(60)
    if sys.argv[3] == 'wait':
        assert player.released.wait(60)
    print(json.dumps({'seen': player.seen}))
'''


@pytest.mark.parametrize('setter', ['setOutputCallback', 'setExtendedOutputCallback'])
@pytest.mark.parametrize('ending', ['wait', 'exit'], ids=['then-wait', 'then-exit-at-once'])
def test_a_callback_may_drop_the_last_reference_to_its_replay(recording, setter, ending):
    seen, _ = run_script(DROP_INSIDE, recording.folder, setter, ending)
    assert 10 <= seen['seen'] <= len(recording.frame_times)


SWAP_WHILE_PLAYING = '''
    import json, sys, threading, velmora

    replay = velmora.Replay(sys.argv[1])
    replay.setPlaybackSpeed(-1)
    plain, extended = [], []
    first = lambda output: plain.append(output.pose.time)
    second = lambda output: plain.append(output.pose.time)
    with_frames = lambda output, frames: extended.append(len(frames))
    replay.setOutputCallback(first)
    done = threading.Event()
    swaps = [0]

    def swap():
        while not done.is_set():
            replay.setOutputCallback(second if swaps[0] % 2 else first)
            replay.setExtendedOutputCallback(None if swaps[0] % 3 else with_frames)
            swaps[0] += 1

    swapper = threading.Thread(target=swap)
    swapper.start()
    try:
        replay.runReplay()
    finally:
        done.set()
        swapper.join()
    print(json.dumps({'plain': plain, 'extended': len(extended), 'swaps': swaps[0]}))
'''


def test_callbacks_replaced_while_the_replay_plays_see_every_output_once(recording):
    seen, _ = run_script(SWAP_WHILE_PLAYING, recording.folder)
    assert seen['swaps'] > 10
    times = seen['plain']
    # Each output went to exactly one of the two callbacks, in order.
    assert_every_frame(len(times), recording)
    assert times == sorted(times) and len(set(times)) == len(times)
    assert seen['extended'] <= len(times)


SECOND_READER = '''
    import json, sys, threading, time, velmora

    replay = velmora.Replay(sys.argv[1])
    replay.setPlaybackSpeed(-1)
    outputs = []
    replay.setOutputCallback(lambda output: outputs.append(output.pose.time))
    errors = []
    if sys.argv[2] == 'start-then-run':
        gate = threading.Event()
        replay.setOutputCallback(lambda output: (outputs.append(output.pose.time), gate.wait(60)))
        replay.startReplay()
        try:
            replay.runReplay()
        except RuntimeError as error:
            errors.append(str(error))
        try:
            replay.startReplay()  # its own background replay: nothing happens
        except RuntimeError as error:
            errors.append('startReplay: ' + str(error))
        replay.setOutputCallback(lambda output: outputs.append(output.pose.time))
        gate.set()
        # close() would stop the background replay: let it play out first.
        deadline = time.monotonic() + 60
        while len(outputs) < int(sys.argv[3]) and time.monotonic() < deadline:
            time.sleep(0.01)
    else:
        reading = threading.Event()
        release = threading.Event()

        def first_output(output):
            outputs.append(output.pose.time)
            reading.set()
            release.wait(60)

        replay.setOutputCallback(first_output)
        first = threading.Thread(target=replay.runReplay)
        first.start()
        assert reading.wait(60)
        for method in (replay.runReplay, replay.startReplay):
            try:
                method()
            except RuntimeError as error:
                errors.append(str(error))
        replay.setOutputCallback(lambda output: outputs.append(output.pose.time))
        release.set()
        first.join()
    replay.close()
    print(json.dumps({'errors': errors, 'outputs': outputs}))
'''


@pytest.mark.parametrize('case, refused', [('start-then-run', 1), ('run-on-two-threads', 2)])
def test_a_second_reader_is_refused_and_the_first_plays_everything(recording, case, refused):
    seen, _ = run_script(SECOND_READER, recording.folder, case, len(recording.frame_times))
    assert len(seen['errors']) == refused, seen['errors']
    assert all('one reader at a time' in error for error in seen['errors'])
    times = seen['outputs']
    assert_every_frame(len(times), recording)
    assert times == sorted(times) and len(set(times)) == len(times)


BUILD_WITHOUT_THE_LOCK = '''
    import json, os, sys, threading, velmora

    made = []
    builder = threading.Thread(target=lambda: made.append(velmora.Replay(sys.argv[1])))
    builder.start()
    # The replay's decoders (and probes) wait for this file, which this
    # thread can only write while the builder does not hold the interpreter
    # lock.
    open(os.environ['PROBE_MAY_START'], 'w').close()
    builder.join()
    print(json.dumps({'built': len(made)}))
'''

WAITING_PROBE = '''#!/bin/sh
# Starts the real tool once the test says so (or gives up after a minute).
i=0
while [ ! -e "$PROBE_MAY_START" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
exec %s "$@"
'''


def test_building_a_replay_lets_other_threads_run(recording, tmp_path):
    real_probe = shutil.which('ffprobe')
    if real_probe is None or shutil.which('ffmpeg') is None:
        pytest.skip('ffmpeg is not installed')
    folder = synthetic_recording.copy_with_videos(recording.folder, tmp_path / 'videos')
    tools = tmp_path / 'tools'
    tools.mkdir()
    # Building reads what the decoders say about their streams before their
    # first pictures, and probes where that does not serve: both wait.
    for name, real in (('ffprobe', real_probe), ('ffmpeg', shutil.which('ffmpeg'))):
        (tools / name).write_text(WAITING_PROBE % real)
        (tools / name).chmod(0o755)
    environment = {'PATH': '%s%s%s' % (tools, os.pathsep, os.environ['PATH']),
                   'PROBE_MAY_START': str(tmp_path / 'probe-may-start')}
    seen, _ = run_script(BUILD_WITHOUT_THE_LOCK, folder, timeout=120, environment=environment)
    assert seen == {'built': 1}
