// Python surface of bitmaps and camera frames.

#include "bindings.hpp"
#include "sdk_error.hpp"

#include <velmora/bitmap.hpp>
#include <velmora/frame.hpp>

#include <pybind11/numpy.h>

#include <cstdint>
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

} // namespace

void registerImageTypes(py::module_ &module) {
    py::class_<Bitmap, std::shared_ptr<Bitmap>>(module, "Bitmap", "Represents a grayscale or RGB bitmap")
        .def("toArray", &bitmapToArray, "Returns array representation of the bitmap")
        .def("getWidth", &Bitmap::getWidth, "``int`` bitmap width")
        .def("getHeight", &Bitmap::getHeight, "``int`` bitmap height")
        .def("getColorFormat", &Bitmap::getColorFormat, ":class:`.ColorFormat`");

    // The frame is shared with the engine and other callbacks: its camera
    // pose is returned as a copy, not a reference into it.
    py::class_<Frame, std::shared_ptr<Frame>>(module, "Frame", "A camera frame with a pose")
        .def_readonly("index", &Frame::index, "Camera index")
        .def_property_readonly("cameraPose", [](const Frame &frame) { return frame.cameraPose; },
            ":class:`.CameraPose` corresponding this camera")
        .def_property_readonly("image", [](const Frame &frame) { return shareConst(frame.image); },
            ":class:`.Bitmap` that will contain bitmap image if it's available");
}

} // namespace python_bindings
