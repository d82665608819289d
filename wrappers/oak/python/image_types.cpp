// Python surface of bitmaps and camera frames.

#include "bindings.hpp"

#include <velmora/bitmap.hpp>
#include <velmora/frame.hpp>

#include <pybind11/numpy.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace python_bindings {
namespace {

using velmora::Bitmap;
using velmora::ColorFormat;
using velmora::Frame;

// A new array holding a copy of the pixels; it never refers to the bitmap.
// Rows are taken as packed (stride = width x channels x element size), as the
// public interface stores them.
py::array bitmapToArray(const Bitmap &bitmap) {
    const ColorFormat colorFormat = bitmap.getColorFormat();
    const py::ssize_t width = bitmap.getWidth();
    const py::ssize_t height = bitmap.getHeight();
    const char *format = nullptr;
    py::ssize_t elementSize = 0;
    py::ssize_t channels = 0;
    switch (colorFormat) {
    case ColorFormat::GRAY: format = "B"; elementSize = 1; channels = 1; break;
    case ColorFormat::GRAY16: format = "H"; elementSize = 2; channels = 1; break;
    case ColorFormat::RGB: format = "B"; elementSize = 1; channels = 3; break;
    case ColorFormat::RGBA: format = "B"; elementSize = 1; channels = 4; break;
    default:
        throw sdkError("Unsupported color format: %d", static_cast<int>(colorFormat));
    }
    // The native pixel access ends the process on a bitmap without pixels.
    if (width <= 0 || height <= 0) throw sdkError("Bitmap has no pixels (%dx%d)", int(width), int(height));

    std::vector<py::ssize_t> shape = {height, width};
    std::vector<py::ssize_t> strides = {width * channels * elementSize, channels * elementSize};
    if (channels > 1) {
        shape.push_back(channels);
        strides.push_back(elementSize);
    }
    // Without a base object pybind11 copies the described pixels into memory
    // owned by the new array.
    return py::array(py::dtype(format), shape, strides, bitmap.getDataReadOnly());
}

// Element layout of a colour format for the buffer protocol: channels,
// element size in bytes and struct format character; false for formats that
// have none (NONE, 4).
struct PixelLayout {
    Py_ssize_t channels = 0;
    Py_ssize_t elementSize = 0;
    const char *format = nullptr;
};

bool pixelLayout(ColorFormat colorFormat, PixelLayout &layout) {
    switch (colorFormat) {
    case ColorFormat::GRAY: layout = {1, 1, "B"}; return true;
    case ColorFormat::RGB:
    case ColorFormat::BGR: layout = {3, 1, "B"}; return true;
    case ColorFormat::RGBA:
    case ColorFormat::BGRA: layout = {4, 1, "B"}; return true;
    case ColorFormat::GRAY16: layout = {1, 2, "H"}; return true;
    case ColorFormat::GRAY32F: layout = {1, 4, "f"}; return true;
    default: return false;
    }
}

const char *colorFormatText(ColorFormat colorFormat) {
    switch (colorFormat) {
    case ColorFormat::NONE: return "ColorFormat.NONE";
    case ColorFormat::GRAY: return "ColorFormat.GRAY";
    case ColorFormat::RGB: return "ColorFormat.RGB";
    case ColorFormat::RGBA: return "ColorFormat.RGBA";
    case ColorFormat::BGR: return "ColorFormat.BGR";
    case ColorFormat::BGRA: return "ColorFormat.BGRA";
    case ColorFormat::GRAY16: return "ColorFormat.GRAY16";
    case ColorFormat::GRAY32F: return "ColorFormat.GRAY32F";
    }
    return "ColorFormat.?";
}

std::string reprBitmap(const Bitmap &bitmap) {
    return "Bitmap(width=" + std::to_string(bitmap.getWidth()) + ", height=" + std::to_string(bitmap.getHeight()) +
           ", colorFormat=" + colorFormatText(bitmap.getColorFormat()) + ")";
}

// What a buffer export keeps until it is released: its shape and strides.
struct ExportedLayout {
    std::array<Py_ssize_t, 3> shape{};
    std::array<Py_ssize_t, 3> strides{};
};

// The buffer protocol of Bitmap: a read-only view of the pixels, shape
// (height, width) or (height, width, channels), native byte order, rows
// packed as the public interface stores them. The view holds a reference to
// the Python Bitmap, which keeps the pixels alive. pybind11's own buffer
// hook cannot report an error, so this one is installed in its place.
extern "C" int bitmapGetBuffer(PyObject *self, Py_buffer *view, int flags) {
    view->obj = nullptr;
    try {
        const Bitmap &bitmap = py::handle(self).cast<const Bitmap &>();
        PixelLayout layout;
        if (!pixelLayout(bitmap.getColorFormat(), layout)) {
            PyErr_Format(PyExc_BufferError, "Velmora SDK:  error: a bitmap of color format %d has no pixel layout",
                static_cast<int>(bitmap.getColorFormat()));
            return -1;
        }
        if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
            PyErr_SetString(PyExc_BufferError,
                "Velmora SDK:  error: bitmap pixels are read-only (they may be shared with the engine and other "
                "callbacks); copy them, e.g. numpy.array(bitmap)");
            return -1;
        }
        const Py_ssize_t width = bitmap.getWidth() > 0 ? bitmap.getWidth() : 0;
        const Py_ssize_t height = bitmap.getHeight() > 0 ? bitmap.getHeight() : 0;
        const Py_ssize_t length = width * height * layout.channels * layout.elementSize;
        // The native pixel access ends the process on a bitmap without
        // pixels: an empty view points at a byte of its own.
        static const std::uint8_t noPixels = 0;
        const std::uint8_t *pixels = length > 0 ? bitmap.getDataReadOnly() : &noPixels;

        auto exported = std::make_unique<ExportedLayout>();
        const bool typed = (flags & PyBUF_FORMAT) == PyBUF_FORMAT;
        view->buf = const_cast<std::uint8_t *>(pixels);
        view->len = length;
        view->readonly = 1;
        // Without the format asked for, the consumer reads unsigned bytes.
        view->itemsize = typed ? layout.elementSize : 1;
        view->format = typed ? const_cast<char *>(layout.format) : nullptr;
        if (typed) {
            exported->shape = {height, width, layout.channels};
            exported->strides = {width * layout.channels * layout.elementSize, layout.channels * layout.elementSize,
                layout.elementSize};
            view->ndim = layout.channels > 1 ? 3 : 2;
        } else {
            exported->shape = {length, 0, 0};
            exported->strides = {1, 0, 0};
            view->ndim = 1;
        }
        view->shape = (flags & PyBUF_ND) == PyBUF_ND ? exported->shape.data() : nullptr;
        view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? exported->strides.data() : nullptr;
        if (!view->shape && view->ndim > 1) {
            // A consumer that takes no shape gets the bytes as one run.
            view->ndim = 1;
            view->itemsize = 1;
            view->format = nullptr;
        }
        view->suboffsets = nullptr;
        view->internal = exported.release();
        view->obj = self;
        Py_INCREF(self);
        return 0;
    } catch (py::error_already_set &error) {
        error.restore();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_BufferError, error.what());
    }
    return -1;
}

extern "C" void bitmapReleaseBuffer(PyObject *, Py_buffer *view) {
    delete static_cast<ExportedLayout *>(view->internal);
}

} // namespace

void registerImageTypes(py::module_ &module) {
    auto bitmapClass = py::class_<Bitmap, std::shared_ptr<Bitmap>>(module, "Bitmap",
        "Represents a grayscale or RGB bitmap\n\n"
        "Supports the buffer protocol: numpy.asarray(bitmap) (or memoryview(bitmap)) is a read-only view of the "
        "pixels without a copy, of shape (height, width) for one channel or (height, width, channels), dtype "
        "uint8, uint16 (GRAY16) or float32; it keeps the bitmap alive. toArray() returns a writable copy.",
        py::buffer_protocol());
    // The type object pybind11 made is a heap type whose buffer slots are
    // its own: replaced with the hook above.
    auto *heapType = reinterpret_cast<PyHeapTypeObject *>(bitmapClass.ptr());
    heapType->as_buffer.bf_getbuffer = bitmapGetBuffer;
    heapType->as_buffer.bf_releasebuffer = bitmapReleaseBuffer;
    bitmapClass.def("toArray", &bitmapToArray, "Returns array representation of the bitmap")
        .def("getWidth", &Bitmap::getWidth, "``int`` bitmap width")
        .def("getHeight", &Bitmap::getHeight, "``int`` bitmap height")
        .def("getColorFormat", &Bitmap::getColorFormat, ":class:`.ColorFormat`")
        .def("__repr__", &reprBitmap, "Bitmap(width=..., height=..., colorFormat=ColorFormat...)");

    // The frame is shared with the engine and other callbacks: its camera
    // pose is returned as a copy, not a reference into it.
    py::class_<Frame, std::shared_ptr<Frame>>(module, "Frame", "A camera frame with a pose")
        .def_readonly("index", &Frame::index, "Camera index")
        .def_property_readonly("cameraPose", [](const Frame &frame) { return frame.cameraPose; },
            ":class:`.CameraPose` corresponding this camera")
        .def_property_readonly("image", [](const Frame &frame) { return shareConst(frame.image); },
            ":class:`.Bitmap` that will contain bitmap image if it's available")
        .def("__repr__",
            [](const Frame &frame) {
                return "Frame(index=" + std::to_string(frame.index) + ", cameraPose=" +
                       reprCameraPose(frame.cameraPose) +
                       ", image=" + (frame.image ? reprBitmap(*frame.image) : std::string("None")) + ")";
            },
            "Frame(index=..., cameraPose=CameraPose(...), image=Bitmap(...) or None)");
}

} // namespace python_bindings
