"""Bitmaps as numpy arrays, and camera frames."""

import gc
import io

import numpy as np
import pytest

import velmora
from conftest import STEREO

# (width, height, colour format, element type, shape, strides in bytes)
LAYOUTS = [
    (640, 480, 1, np.uint8, (480, 640), (640, 1)),
    (640, 480, 7, np.uint16, (480, 640), (1280, 2)),
    (4, 2, 2, np.uint8, (2, 4, 3), (12, 3, 1)),
    (4, 2, 3, np.uint8, (2, 4, 4), (16, 4, 1)),
    (1, 1, 1, np.uint8, (1, 1), (1, 1)),
    (3, 5, 7, np.uint16, (5, 3), (6, 2)),
    (1, 3, 2, np.uint8, (3, 1, 3), (3, 3, 1)),
]


def pixel_bytes(width, height, element, channels, seed):
    count = width * height * channels
    values = np.random.default_rng(seed).integers(0, np.iinfo(element).max + 1, count, dtype=np.int64)
    return values.astype(element).tobytes()


def random_bitmap(objects, width, height, color_format, element, shape):
    """A bitmap of random pixels of the layout, with its pixel bytes."""
    channels = shape[2] if len(shape) == 3 else 1
    pixels = pixel_bytes(width, height, element, channels, seed=width * 31 + color_format)
    return objects.bitmap(width, height, color_format, pixels), pixels


@pytest.mark.parametrize('width, height, color_format, element, shape, strides', LAYOUTS,
                         ids=['%dx%d-%d' % layout[:3] for layout in LAYOUTS])
def test_to_array_layout_and_pixels(objects, width, height, color_format, element, shape, strides):
    bitmap, pixels = random_bitmap(objects, width, height, color_format, element, shape)
    assert (bitmap.getWidth(), bitmap.getHeight()) == (width, height)
    assert bitmap.getColorFormat() == velmora.ColorFormat(color_format)

    array = bitmap.toArray()
    assert isinstance(array, np.ndarray)
    assert array.dtype == np.dtype(element) and array.dtype.isnative
    assert array.shape == shape and array.strides == strides
    # The channel bytes in the bitmap's own order, rows packed.
    np.testing.assert_array_equal(array, np.frombuffer(pixels, dtype=element).reshape(shape))


def test_arrays_are_independent_of_the_bitmap(objects):
    pixels = bytes(range(24))
    bitmap = objects.bitmap(4, 2, 2, pixels)
    first = bitmap.toArray()
    assert first.flags.owndata and first.flags.writeable
    first[:] = 0
    second = bitmap.toArray()
    assert second is not first and not np.shares_memory(first, second)
    assert second.tobytes() == pixels
    del bitmap
    gc.collect()
    assert second.tobytes() == pixels


# The buffer protocol: numpy.asarray(bitmap) is a read-only view of the
# pixels, with toArray's shape and element type.
@pytest.mark.parametrize('width, height, color_format, element, shape, strides', LAYOUTS,
                         ids=['%dx%d-%d' % layout[:3] for layout in LAYOUTS])
def test_asarray_is_a_view_of_the_pixels(objects, width, height, color_format, element, shape, strides):
    bitmap, pixels = random_bitmap(objects, width, height, color_format, element, shape)
    view = np.asarray(bitmap)
    assert view.dtype == np.dtype(element) and view.shape == shape and view.strides == strides
    assert not view.flags.owndata and not view.flags.writeable
    np.testing.assert_array_equal(view, bitmap.toArray())
    assert memoryview(bitmap).nbytes == len(pixels) and memoryview(bitmap).readonly
    # A change of the native pixels shows in the view: nothing was copied.
    objects.fillBitmap(bitmap, 7)
    np.testing.assert_array_equal(view, np.full(shape, 7, dtype=element))
    assert np.shares_memory(view, np.asarray(bitmap))


def test_a_view_keeps_its_bitmap_alive(objects):
    view = np.asarray(objects.bitmap(4, 2, 2, bytes(range(24))))
    gc.collect()
    assert view.tobytes() == bytes(range(24))
    copy = np.array(objects.bitmap(2, 1, 1, b'\x05\x06'))
    assert copy.flags.owndata and copy.flags.writeable and copy.tolist() == [[5, 6]]


def test_buffer_of_float_and_empty_bitmaps(objects):
    values = np.arange(6, dtype=np.float32) / 4
    view = np.asarray(objects.bitmap(3, 2, 8, values.tobytes()))
    assert view.dtype == np.float32 and view.shape == (2, 3)
    np.testing.assert_array_equal(view, values.reshape(2, 3))
    empty = np.asarray(objects.emptyBitmap())
    assert empty.shape == (0, 0) and empty.dtype == np.uint8


def test_the_view_cannot_change_the_pixels(objects):
    bitmap = objects.bitmap(2, 1, 1, b'\x01\x02')
    with pytest.raises(ValueError, match='read-only'):
        np.asarray(bitmap)[0, 0] = 9
    with pytest.raises(TypeError):
        memoryview(bitmap)[0] = 9
    # Consumers that need writable memory are refused.
    with pytest.raises(TypeError):
        io.BytesIO(b'xx').readinto(bitmap)
    assert bytes(memoryview(bitmap)) == b'\x01\x02'


def test_float_bitmap_is_refused(objects):
    bitmap = objects.bitmap(3, 2, 8, np.arange(6, dtype=np.float32).tobytes())
    assert bitmap.getColorFormat().value == 8
    with pytest.raises(RuntimeError) as error:
        bitmap.toArray()
    assert str(error.value) == 'Velmora SDK:  error: Unsupported color format: 8'


def test_bitmap_without_pixels_is_refused(objects):
    bitmap = objects.emptyBitmap()
    assert (bitmap.getWidth(), bitmap.getHeight()) == (0, 0)
    with pytest.raises(RuntimeError, match='^Velmora SDK:  error: '):
        bitmap.toArray()


@pytest.fixture
def stereo_output(objects):
    return objects.output(pose=(2.0, (1.0, 2.0, 3.0), (0.0, 0.0, 0.6, 0.8)), cameras=STEREO)


@pytest.mark.parametrize('index', [0, 1])
def test_frame(objects, stereo_output, index):
    pixels = bytes(range(6))
    frame = objects.frame(stereo_output, index, objects.bitmap(3, 2, 1, pixels))
    assert frame.index == index
    expected = stereo_output.getCameraPose(index)
    np.testing.assert_array_equal(frame.cameraPose.getCameraToWorldMatrix(), expected.getCameraToWorldMatrix())
    np.testing.assert_array_equal(frame.cameraPose.camera.getIntrinsicMatrix(), expected.camera.getIntrinsicMatrix())
    assert isinstance(frame.image, velmora.Bitmap)
    assert frame.image.toArray().tobytes() == pixels


def test_frame_without_image(objects, stereo_output):
    assert objects.frame(stereo_output, 0).image is None


def test_frame_parts_outlive_the_frame(objects, stereo_output):
    frame = objects.frame(stereo_output, 1, objects.bitmap(2, 2, 1, b'\x01\x02\x03\x04'))
    camera_pose, image = frame.cameraPose, frame.image
    time = camera_pose.pose.time
    del frame
    gc.collect()
    assert camera_pose.pose.time == time == 2.0
    assert image.toArray().tolist() == [[1, 2], [3, 4]]


def test_frame_camera_pose_is_a_copy(objects, stereo_output):
    frame = objects.frame(stereo_output, 0)
    camera_pose = frame.cameraPose
    camera_pose.pose.position.x = 1e6
    assert frame.cameraPose.pose.position.x != 1e6


@pytest.mark.parametrize('name', ['index', 'cameraPose', 'image'])
def test_frame_properties_are_read_only(objects, stereo_output, name):
    frame = objects.frame(stereo_output, 0, objects.bitmap(1, 1, 1, b'\x00'))
    with pytest.raises(AttributeError):
        setattr(frame, name, getattr(frame, name))


@pytest.mark.parametrize('call', [
    lambda frame: velmora.Bitmap.toArray(frame),
    lambda frame: velmora.Bitmap.getWidth(frame),
    lambda frame: velmora.Frame.index.fget(frame.image),
])
def test_methods_refuse_other_objects(objects, stereo_output, call):
    frame = objects.frame(stereo_output, 0, objects.bitmap(1, 1, 1, b'\x00'))
    with pytest.raises(TypeError):
        call(frame)
