# Installs the built tree into a scratch prefix, builds the folder-feed
# example from that install tree alone (as a user's project would) and runs
# it on the EuRoC clip beside the checkout. Without the clip the example is
# only built, unless VELMORA_REQUIRE_DATA is set in the environment.
#
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DWORK_DIR=... -DDATA_DIR=... -P run_installed.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

execute_process(COMMAND ${CMAKE_COMMAND} --install "${BINARY_DIR}" --prefix "${prefix}"
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND}
  -S "${SOURCE_DIR}/examples/folder_feed" -B "${WORK_DIR}/build" -G Ninja
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix}
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "example configure failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK_DIR}/build" RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "example build failed: ${rc}")
endif()

if(NOT IS_DIRECTORY "${DATA_DIR}/cam0/data")
  if("$ENV{VELMORA_REQUIRE_DATA}" STREQUAL "1")
    message(FATAL_ERROR "the EuRoC clip is missing: ${DATA_DIR}")
  endif()
  message(STATUS "built; not run: the EuRoC clip is not at ${DATA_DIR}")
  return()
endif()

execute_process(COMMAND "${WORK_DIR}/build/velmora_folder_feed" "${DATA_DIR}"
    "${SOURCE_DIR}/examples/folder_feed/euroc_calibration.json"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 240)
message(STATUS "example: ${err}")
if(rc)
  message(FATAL_ERROR "example run failed (${rc}): ${err}")
endif()
string(REGEX MATCHALL "[^\n]* TRACKING position [^\n]*" tracking "${out}")
list(LENGTH tracking count)
message(STATUS "example printed ${count} TRACKING outputs")
if(count LESS 20)
  message(FATAL_ERROR "expected at least 20 TRACKING outputs, got ${count}:\n${out}")
endif()
