"""The back end's accelerometer stationarity test against numpy, and the
stationary status it gives a filter.

The test keeps, per accelerometer axis, the last n readings x(k-1) and their
differences x(k) - x(k-1); on a full window it fits the differences to the
previous readings by least squares, d = a + b p, and calls the device
stationary when on every axis b / se(b) is below the threshold (a unit-root
test: readings that keep returning to their mean have b near -1, far below
zero in units of its standard error) and the readings' standard deviation is
below the maximum. numpy computes both statistics here from the same
readings, independently of the engine.

An accelerometer cannot see a uniform motion or a turn about the vertical:
it reads gravity and noise, as at rest, and the test's verdict is then
"stationary" as numpy's is. That verdict reaches the filter only through the
gate that asks the gyroscope and the filter's velocity; a filter that follows
a device moving at 0.1 or 0.5 m/s (told its velocity as the visual updates
tell it) is never made stationary.
"""

import numpy as np
import pytest

RATE = 200.0  # Hz
GRAVITY = 9.81
SECONDS = 4.0
WINDOW = 50
THRESHOLD = -3.8
MAX_STD = 0.05
# EuRoC's IMU (ADIS16448): white-noise densities.
ACC_DENSITY = 2.0e-3  # m/s^2/sqrt(Hz)
GYRO_DENSITY = 1.6968e-4  # rad/s/sqrt(Hz)
ACC_BIAS = np.array([0.02, -0.03, 0.015])
GYRO_BIAS = np.array([0.003, -0.002, 0.001])


def numpy_statistics(accelerometer, n=WINDOW):
    """Per reading: b / se(b) and the standard deviation per axis (NaN until
    the window of n differences is full) and the verdict. The line comes
    from the normal equations of every window at once."""
    x = np.asarray(accelerometer)
    count = len(x)
    statistic = np.full((count, 3), np.nan)
    deviation = np.full((count, 3), np.nan)
    # Window k (k = n .. count-1) holds the previous readings x[k-n .. k-1]
    # and the differences x[k-n+1 .. k] - x[k-n .. k-1]; axes last.
    previous = np.lib.stride_tricks.sliding_window_view(x[:-1], n, axis=0)
    difference = np.lib.stride_tricks.sliding_window_view(np.diff(x, axis=0), n, axis=0)
    normal = np.empty(previous.shape[:2] + (2, 2))
    normal[..., 0, 0] = n
    normal[..., 0, 1] = normal[..., 1, 0] = previous.sum(axis=-1)
    normal[..., 1, 1] = (previous * previous).sum(axis=-1)
    right = np.stack([difference.sum(axis=-1), (previous * difference).sum(axis=-1)], axis=-1)
    a, b = np.moveaxis(np.linalg.solve(normal, right[..., None])[..., 0], -1, 0)
    residual = difference - a[..., None] - b[..., None] * previous
    s2 = (residual * residual).sum(axis=-1) / (n - 2)
    centred = previous - previous.mean(axis=-1, keepdims=True)
    se = np.sqrt(s2 / (centred * centred).sum(axis=-1))
    statistic[n:] = b / se
    deviation[n:] = previous.std(axis=-1, ddof=1)
    verdict = np.zeros(count, dtype=bool)
    verdict[n:] = np.all(statistic[n:] < THRESHOLD, axis=1) & np.all(deviation[n:] < MAX_STD, axis=1)
    return statistic, deviation, verdict


def readings(kind, speed, rng):
    """Times, gyroscope and accelerometer readings (IMU frame) and the true
    velocity (world frame, z up) of a level device; the IMU frame starts
    aligned with the world."""
    t = np.arange(int(SECONDS * RATE)) / RATE
    count = len(t)
    acc_noise = ACC_DENSITY * np.sqrt(RATE) * rng.standard_normal((count, 3))
    gyro_noise = GYRO_DENSITY * np.sqrt(RATE) * rng.standard_normal((count, 3))
    gravity_up = np.array([0.0, 0.0, GRAVITY])
    velocity = np.zeros((count, 3))
    rate = np.zeros((count, 3))
    force = np.tile(gravity_up, (count, 1))
    if kind == 'glide':
        # Straight along x at a constant speed.
        velocity[:, 0] = speed
    elif kind == 'circle':
        # A circle of 1 m radius, facing along the path: a constant turn
        # about the vertical, and a constant centripetal acceleration that
        # points to the body's left (+y) all along.
        radius = 1.0
        turn = speed / radius
        heading = turn * t
        velocity[:, 0] = speed * np.cos(heading)
        velocity[:, 1] = speed * np.sin(heading)
        rate[:, 2] = turn
        force[:, 1] += speed * speed / radius
    elif kind == 'rotors':
        # A drone resting on its rotors: tones between 100 and 190 Hz, taken
        # without anti-aliasing (folded to 10 .. 100 Hz), along fixed
        # directions, 0.4 m/s^2 RMS with a quarter of the power broadband.
        tones = rng.uniform(100.0, 190.0, 4)
        directions = rng.standard_normal((4, 3))
        directions /= np.linalg.norm(directions, axis=1, keepdims=True)
        tone_rms = 0.4 * np.sqrt(0.75 / 4)
        for frequency, direction in zip(tones, directions):
            phase = rng.uniform(0, 2 * np.pi)
            force += np.outer(tone_rms * np.sqrt(2) * np.sin(2 * np.pi * frequency * t + phase), direction)
        force += 0.4 * np.sqrt(0.25 / 3) * rng.standard_normal((count, 3))
        rate += 0.02 * np.sqrt(1.0 / 3) * rng.standard_normal((count, 3))
    else:
        assert kind == 'rest'
    # Readings in the IMU frame: for the circle the body turns with the
    # heading, so its specific force (built in the body frame above) stays.
    accelerometer = force + ACC_BIAS + acc_noise
    gyroscope = rate + GYRO_BIAS + gyro_noise
    return t, gyroscope, accelerometer, velocity


# name, motion, speed (m/s), whether the test calls the device stationary,
# whether the filter is made stationary.
CASES = [
    # EuRoC-like noise: 0.028 m/s^2 per reading, well below the maximum
    # deviation of 0.05, and mean-reverting.
    ('at rest', 'rest', 0.0, 'always', 'always'),
    # Rotor vibration of 0.4 m/s^2 RMS spreads every axis's readings over
    # about 0.2 m/s^2: far above the maximum deviation, so the threshold
    # calls a drone resting with its rotors running not stationary.
    ('at rest, rotors running', 'rotors', 0.0, 'never', 'never'),
    # The accelerometer reads gravity and noise as at rest: the test sees no
    # motion; the filter's velocity does.
    ('gliding at 0.1 m/s', 'glide', 0.1, 'always', 'never'),
    ('gliding at 0.5 m/s', 'glide', 0.5, 'always', 'never'),
    # A constant centripetal acceleration is a constant offset; the turn is
    # the gyroscope's to see, the motion the velocity's.
    ('circling at 0.1 m/s', 'circle', 0.1, 'always', 'never'),
    ('circling at 0.5 m/s', 'circle', 0.5, 'always', 'never'),
]


@pytest.mark.parametrize('name,kind,speed,test_verdict,filter_status', CASES, ids=[c[0] for c in CASES])
def test_stationarity_test_and_filter_status(objects, name, kind, speed, test_verdict, filter_status):
    rng = np.random.default_rng(20240 + len(name))
    t, gyroscope, accelerometer, velocity = readings(kind, speed, rng)

    statistic, deviation, verdict = objects.stationarityTest(accelerometer.tolist(), WINDOW, THRESHOLD, MAX_STD)
    statistic, deviation, verdict = np.array(statistic), np.array(deviation), np.array(verdict)
    expected_statistic, expected_deviation, expected_verdict = numpy_statistics(accelerometer)
    # Not a number until the first full window, on both sides.
    np.testing.assert_array_equal(np.isnan(statistic), np.isnan(expected_statistic))
    np.testing.assert_allclose(statistic[WINDOW:], expected_statistic[WINDOW:], rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(deviation[WINDOW:], expected_deviation[WINDOW:], rtol=1e-9, atol=1e-12)
    np.testing.assert_array_equal(verdict, expected_verdict)
    assert not verdict[:WINDOW].any()

    share = verdict[WINDOW:].mean()
    if test_verdict == 'always':
        assert share > 0.95, share
    else:
        assert share == 0.0, share

    # The filter follows the motion: a velocity measurement of 2 cm/s at
    # every 10th reading (20 Hz frames).
    status = np.array(objects.restStatus(times=t.tolist(), gyroscope=gyroscope.tolist(),
                                         accelerometer=accelerometer.tolist(), velocity=velocity.tolist(),
                                         velocityStd=0.02, updateInterval=10, gyroscopeNoiseStd=GYRO_DENSITY,
                                         accelerometerNoiseStd=ACC_DENSITY))
    # The status only ever follows the test's verdict.
    assert not (status & ~verdict).any()
    if filter_status == 'always':
        # Once the filter's velocity and gyroscope bias have settled (1 s).
        settled = status[int(RATE):]
        assert settled.mean() > 0.95, settled.mean()
    else:
        assert not status.any(), np.flatnonzero(status)[:10] / RATE
