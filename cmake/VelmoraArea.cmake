# The layer order is set once, in VELMORA_LAYERS of the top CMakeLists.txt:
# an area may use (include, link) only areas of lower layers. Each area
# declares the areas it uses; velmora_add_area refuses a declaration against
# the order, and the include_layers test checks every #include of the areas
# against the order and against these declarations.

# Rank of an area in VELMORA_LAYERS (areas joined by '/' share a layer), or -1.
function(velmora_area_rank area out)
  set(rank 0)
  foreach(layer IN LISTS VELMORA_LAYERS)
    string(REPLACE "/" ";" members "${layer}")
    if(area IN_LIST members)
      set(${out} ${rank} PARENT_SCOPE)
      return()
    endif()
    math(EXPR rank "${rank} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# velmora_add_area(<area> [NO_OBJECTS] [FOLDERS <sub-folders>...] [USES <areas>...]
#                  [DEPENDS <libs>...])
# Builds every .cpp below the area's folder into the object library
# velmora_<area>; with NO_OBJECTS the area only records its uses, for an area
# whose sources go into targets of their own rather than libvelmora.so. Sources are globbed so that adding a component does not
# mean editing a shared list; generated sources are added by the area itself.
# USES names the areas whose headers this one includes (areas they use in turn
# come along); they lie in lower layers, or in the same layer when only one of
# the two uses the other. An area without sources yet still records its uses.
# FOLDERS orders the area's sub-folders, lowest first: a file of one may
# include files of the same or a lower sub-folder only, and the files at the
# top of the area's folder are the records shared by all of them, below the
# lowest sub-folder (they include none). With FOLDERS every sub-folder that
# holds sources must be named; the include_layers test checks both.
# The links between areas are made by velmora_finish_areas, once all exist.
function(velmora_add_area area)
  cmake_parse_arguments(ARG "NO_OBJECTS" "" "FOLDERS;USES;DEPENDS" ${ARGN})
  velmora_area_rank(${area} rank)
  if(rank EQUAL -1)
    message(FATAL_ERROR "Area '${area}' is not in VELMORA_LAYERS")
  endif()
  foreach(used IN LISTS ARG_USES)
    velmora_area_rank(${used} used_rank)
    if(used STREQUAL area OR used_rank EQUAL -1 OR used_rank GREATER rank)
      message(FATAL_ERROR "Area '${area}' may not use '${used}': "
        "an area uses only areas of lower layers (${VELMORA_LAYERS})")
    endif()
  endforeach()
  foreach(folder IN LISTS ARG_FOLDERS)
    if(NOT IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${folder}" OR folder MATCHES "/")
      message(FATAL_ERROR "Area '${area}' names '${folder}' in FOLDERS, which is no sub-folder of it")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VELMORA_DECLARED_AREAS ${area})
  set_property(GLOBAL PROPERTY VELMORA_AREA_USES_${area} "${ARG_USES}")
  set_property(GLOBAL PROPERTY VELMORA_AREA_FOLDERS_${area} "${ARG_FOLDERS}")
  if(ARG_NO_OBJECTS)
    return()
  endif()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  # An area's tool/ folder holds programs built beside the library (with a
  # CMakeLists.txt of their own), not library sources.
  set(library_sources "")
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative "${CMAKE_CURRENT_SOURCE_DIR}" "${source}")
    if(NOT relative MATCHES "^tool/")
      list(APPEND library_sources "${source}")
    endif()
  endforeach()
  set(sources ${library_sources})
  if(NOT sources)
    return()
  endif()
  add_library(velmora_${area} OBJECT ${sources})
  target_include_directories(velmora_${area} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
  target_compile_definitions(velmora_${area} PRIVATE VELMORA_BUILDING_LIBRARY)
  if(ARG_DEPENDS)
    target_link_libraries(velmora_${area} PUBLIC ${ARG_DEPENDS})
  endif()
endfunction()

# Areas reachable from <area> through declared uses.
function(velmora_area_closure area out)
  get_property(pending GLOBAL PROPERTY VELMORA_AREA_USES_${area})
  set(closure "")
  while(pending)
    list(POP_FRONT pending used)
    if(NOT used IN_LIST closure)
      list(APPEND closure ${used})
      get_property(more GLOBAL PROPERTY VELMORA_AREA_USES_${used})
      list(APPEND pending ${more})
    endif()
  endwhile()
  set(${out} "${closure}" PARENT_SCOPE)
endfunction()

# After every area is added: links each area to the areas it uses, refuses
# cycles, and writes the layer order and the declared uses to <file> for the
# include_layers test: "layer <areas...>" lines, lowest first, then
# "uses <area> <areas...>", and "folders <area> <sub-folders...>" (lowest
# first) for an area that orders its sub-folders.
function(velmora_finish_areas file)
  set(text "")
  foreach(layer IN LISTS VELMORA_LAYERS)
    string(REPLACE "/" " " members "${layer}")
    string(APPEND text "layer ${members}\n")
  endforeach()
  get_property(declared GLOBAL PROPERTY VELMORA_DECLARED_AREAS)
  foreach(area IN LISTS declared)
    get_property(uses GLOBAL PROPERTY VELMORA_AREA_USES_${area})
    velmora_area_closure(${area} closure)
    if(area IN_LIST closure)
      message(FATAL_ERROR "Area '${area}' uses itself through its USES (${closure})")
    endif()
    if(TARGET velmora_${area})
      # Object libraries linked to each other pass on usage requirements only;
      # every area's objects are linked once, by the libraries in CMakeLists.txt.
      foreach(used IN LISTS uses)
        if(TARGET velmora_${used})
          target_link_libraries(velmora_${area} PUBLIC velmora_${used})
        endif()
      endforeach()
      # The parameter record is generated: areas that can see it wait for it.
      if(area STREQUAL "codegen" OR "codegen" IN_LIST closure)
        add_dependencies(velmora_${area} velmora_generated_parameters)
      endif()
    endif()
    string(REPLACE ";" " " uses "${uses}")
    string(STRIP "uses ${area} ${uses}" line)
    string(APPEND text "${line}\n")
    get_property(folders GLOBAL PROPERTY VELMORA_AREA_FOLDERS_${area})
    if(folders)
      string(REPLACE ";" " " folders "${folders}")
      string(APPEND text "folders ${area} ${folders}\n")
    endif()
  endforeach()
  file(WRITE "${file}" "${text}")
endfunction()

# Test files compile in batches: one compiler run for several test files
# parses their common headers once and instantiates their common templates
# once (Eigen's dense products cost a test file seconds each), which halves
# the test programs' build. Each batch is a generated source that includes
# its test files by their path below the source root, so that its text is the
# same in every clone and the compiler cache serves another clone's build.
# Every test file keeps its own names in a namespace named after the file
# (checked by the test_file_namespaces test), so that files of one batch never
# clash. -DVELMORA_UNITY_TESTS=OFF compiles each test file on its own.
option(VELMORA_UNITY_TESTS "Compile the test programs' files in batches" ON)
set(VELMORA_UNITY_BATCH_SIZE 8)

# The batch sources of `sources` (absolute paths) for `target`, in `out`.
function(velmora_unity_batches target sources out)
  list(SORT sources)
  set(batches "")
  set(text "")
  set(count 0)
  set(index 0)
  list(LENGTH sources total)
  set(seen 0)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR seen "${seen} + 1")
    if(count EQUAL VELMORA_UNITY_BATCH_SIZE OR seen EQUAL total)
      set(batch "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches/batch_${index}.cpp")
      # Rewritten only when the text changes, so that a new configure run
      # recompiles nothing.
      file(CONFIGURE OUTPUT "${batch}"
        CONTENT "// Generated by cmake/VelmoraArea.cmake: test files compiled together.\n${text}" @ONLY)
      list(APPEND batches "${batch}")
      set(text "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} "${batches}" PARENT_SCOPE)
endfunction()

# velmora_add_test_area(<area> [EXCLUDE <sub-folders>...])
# One GoogleTest executable per area, from every test_*.cpp below the folder
# (and the support/*.cpp files beside them); the sub-folders named in EXCLUDE
# hold test programs of their own and are left out.
function(velmora_add_test_area area)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp")
  file(GLOB_RECURSE support CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp")
  foreach(folder IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${folder}/")
    list(FILTER support EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${folder}/")
  endforeach()
  if(NOT sources)
    return()
  endif()
  if(VELMORA_UNITY_TESTS)
    velmora_unity_batches(velmora_${area}_tests "${sources}" batches)
    add_executable(velmora_${area}_tests ${batches} ${support})
    # A type of a test file's unnamed namespace used as a base of a test
    # class is fine in one translation unit; GCC warns about it only because
    # the test file is now an included file.
    target_compile_options(velmora_${area}_tests PRIVATE -Wno-subobject-linkage)
  else()
    add_executable(velmora_${area}_tests ${sources} ${support})
  endif()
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
