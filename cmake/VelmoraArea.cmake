# velmora_add_area(<area> [DEPENDS <libs>...])
# Builds every .cpp below the area's folder into the object library
# velmora_<area>. Sources are globbed so that adding a component does not
# mean editing a shared list; generated sources are added by the area itself.
function(velmora_add_area area)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_library(velmora_${area} OBJECT ${sources})
  target_include_directories(velmora_${area} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
  target_compile_definitions(velmora_${area} PRIVATE VELMORA_BUILDING_LIBRARY)
  # Generated headers (the parameter record) may be included by every area.
  target_include_directories(velmora_${area} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
  add_dependencies(velmora_${area} velmora_generated_parameters)
  if(ARG_DEPENDS)
    target_link_libraries(velmora_${area} PUBLIC ${ARG_DEPENDS})
  endif()
endfunction()

# velmora_add_test_area(<area>)
# One GoogleTest executable per area, from every test_*.cpp below the folder.
function(velmora_add_test_area area)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp")
  if(NOT sources)
    return()
  endif()
  file(GLOB_RECURSE support CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp")
  add_executable(velmora_${area}_tests ${sources} ${support})
  add_dependencies(velmora_${area}_tests velmora_generated_parameters)
  # The ThreadSanitizer build brings its own main (tests/sanitizer/).
  set(test_main GTest::gtest_main)
  if(TARGET velmora_thread_sanitizer_main)
    set(test_main velmora_thread_sanitizer_main)
  endif()
  target_link_libraries(velmora_${area}_tests PRIVATE velmora_internal velmora_test_support GTest::gtest GTest::gmock ${test_main})
  gtest_discover_tests(velmora_${area}_tests
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${area})
endfunction()
