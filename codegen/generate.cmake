# Build-time generation of the parameter record, its reader and the developer
# option table from the definition files of this folder.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The 17-character salt prefixed to every key before it is hashed lives in the
# parser's source; the generator takes it from there so that the two cannot
# drift apart (a test also compares the parser's digests with the generated ones).
set(_salt_source "${CMAKE_CURRENT_LIST_DIR}/key_digest.cpp")
file(STRINGS "${_salt_source}" _salt_line REGEX "kKeyDigestSalt\\[18\\] = \"[A-Za-z0-9]+\"")
string(REGEX REPLACE ".*\"([A-Za-z0-9]+)\".*" "\\1" VELMORA_KEY_DIGEST_SALT "${_salt_line}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_salt_source}")
string(LENGTH "${VELMORA_KEY_DIGEST_SALT}" _salt_length)
if(NOT _salt_length EQUAL 17)
  message(FATAL_ERROR "Could not read the 17-character key digest salt from ${_salt_source}")
endif()

set(VELMORA_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
set(_gen "${VELMORA_GENERATED_DIR}/codegen")
set(VELMORA_GENERATED_PARAMETER_FILES
  "${_gen}/parameters_generated.hpp"
  "${_gen}/parameters_reader_generated.cpp"
  "${_gen}/command_line_options_generated.hpp"
  "${_gen}/command_line_options_generated.cpp"
  "${_gen}/parameters_reflection_generated.hpp")
add_custom_command(
  OUTPUT ${VELMORA_GENERATED_PARAMETER_FILES}
  COMMAND ${Python3_EXECUTABLE} "${CMAKE_CURRENT_LIST_DIR}/generate_parameters.py"
    --definitions "${CMAKE_CURRENT_LIST_DIR}/parameter_definitions"
    --options "${CMAKE_CURRENT_LIST_DIR}/command_line_option_definitions"
    --salt "${VELMORA_KEY_DIGEST_SALT}"
    --out "${VELMORA_GENERATED_DIR}"
  DEPENDS
    "${CMAKE_CURRENT_LIST_DIR}/generate_parameters.py"
    "${CMAKE_CURRENT_LIST_DIR}/parameter_definitions"
    "${CMAKE_CURRENT_LIST_DIR}/command_line_option_definitions"
  COMMENT "Generating parameter records and readers"
  VERBATIM)
# Areas that use codegen may include codegen/parameters.hpp; cmake/VelmoraArea.cmake
# makes each of them depend on this target so the headers exist before they compile.
add_custom_target(velmora_generated_parameters DEPENDS ${VELMORA_GENERATED_PARAMETER_FILES})

# fuzz/, a project of its own, includes this file for the headers alone.
if(TARGET velmora_codegen)
  target_include_directories(velmora_codegen PUBLIC $<BUILD_INTERFACE:${VELMORA_GENERATED_DIR}>)
  target_sources(velmora_codegen PRIVATE
    "${_gen}/parameters_reader_generated.cpp"
    "${_gen}/command_line_options_generated.cpp")
endif()
