# Every dependency comes from the distribution's packages; nothing is fetched.
find_package(Threads REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(OpenCV REQUIRED COMPONENTS core imgproc video features2d calib3d flann)
find_package(Ceres REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(absl REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nanoflann REQUIRED)
find_package(apriltag REQUIRED)

# LodePNG ships without a CMake package on Debian.
find_path(LODEPNG_INCLUDE_DIR lodepng.h REQUIRED)
find_library(LODEPNG_LIBRARY NAMES lodepng REQUIRED)
add_library(velmora_lodepng INTERFACE)
target_include_directories(velmora_lodepng INTERFACE ${LODEPNG_INCLUDE_DIR})
target_link_libraries(velmora_lodepng INTERFACE ${LODEPNG_LIBRARY})
# libpng decodes the replay's PNG frame folders straight into grey pictures.
find_package(PNG REQUIRED)

# The Python module is built for the interpreter given as Python3_EXECUTABLE
# (Debian's /usr/bin/python3); numpy is reached at run time only.
# The depth-camera plugin's native tests embed the interpreter: only they
# link libpython (Development.Embed), found before pybind11 so that
# pybind11::embed links it.
if(VELMORA_BUILD_PYTHON)
  if(VELMORA_BUILD_TESTS)
    find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)
  else()
    find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)
  endif()
  find_package(pybind11 2.10 CONFIG REQUIRED)
endif()

if(VELMORA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VELMORA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
