# Helpers shared by every layer's CMakeLists.txt.

# Compile cost. Each library and test program compiles in unity batches of
# VORBIX_UNITY_BATCH_SIZE sources (one translation unit per batch), and every C++ target of a tree
# reuses one of two precompiled headers: the standard library, fmt and nlohmann-json for the
# libraries and the module, the same plus GoogleTest for the programs of a test tree. Unity
# batches and the shared headers can hide a missing #include, so the fuzz tree (clang) builds
# without either: `make fuzz-build` compiles every library source on its own.
option(VORBIX_UNITY_BUILD "Compile each target in unity batches" ON)
set(VORBIX_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
option(VORBIX_PCH "Precompiled headers shared by the targets of a tree (GCC)" ON)
if(VORBIX_FUZZING)
  set(VORBIX_UNITY_BUILD OFF)
endif()
if(VORBIX_FUZZING OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VORBIX_PCH OFF)
endif()

set(VORBIX_PCH_HEADERS
    <algorithm> <array> <atomic> <cstddef> <cstdint> <cstring> <expected> <functional> <limits>
    <map> <memory> <mutex> <optional> <span> <string> <string_view> <unordered_map> <utility>
    <vector> <fmt/format.h> <nlohmann/json.hpp>)
set(VORBIX_TEST_PCH_HEADERS ${VORBIX_PCH_HEADERS} <cmath> <random> <set> <thread>
    <gtest/gtest.h>)
# oneTBB's headers come in through the worker pool's (src/util/pool.h) into most sources of the
# graph, the store and its persistence, and with them the compiler's vector intrinsics headers:
# parsed once here instead of in every one of them. Only in the libraries' header, and not at
# -O0: unoptimized, they leave a reference to oneTBB's library in every object that includes
# them, and not every program links it (the ASan tree compiles its programs at -O0).
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND VORBIX_PCH_HEADERS <oneapi/tbb/blocked_range.h> <oneapi/tbb/parallel_for.h>
       <oneapi/tbb/partitioner.h> <oneapi/tbb/task_arena.h> <oneapi/tbb/task_group.h>)
endif()

# In a test tree the programs (tests, kill children, replays) compile at -O1 whatever the tree's
# level: the libraries they test keep it (-O2 in build/dev), and the tests' own code needs no
# more. In the ASan tree they compile at -O0: under ASan and UBSan their -O1 compile cost about
# twice as much, most of the tree's build, while their tests' time is spent in the libraries
# (-O1 there). Set after the tree's flags, so it wins.
function(vorbix_program_level target)
  if(VORBIX_BUILD_TESTS AND VORBIX_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  elseif(VORBIX_BUILD_TESTS)
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# The two owners of the shared precompiled headers (cmake/pch/CMakeLists.txt).
if(VORBIX_PCH)
  add_subdirectory(${PROJECT_SOURCE_DIR}/cmake/pch ${PROJECT_BINARY_DIR}/pch)
endif()

# vorbix_file_local_names(target): a unity batch is one translation unit, so what its sources
# keep to themselves (anonymous namespaces, static and const names, using-declarations and
# -directives, macros left defined) meets: a name two sources share breaks the batch or joins
# one overload set, and which sources share a batch depends on how the target's list is cut.
# So the names of all the target's batched sources must be distinct, whatever the batches:
# tools/file_local_names.py checks them whenever one of them (or a header it reads for a using)
# changes, and fails the build naming both places. The check runs beside the compiles, not
# before them. Trees without tests (the module's, the benchmarks') compile the same sources and
# leave it to the test trees.
function(vorbix_file_local_names target)
  if(NOT VORBIX_BUILD_TESTS OR NOT Python_EXECUTABLE)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(batched "")
  foreach(src ${sources})
    if(src MATCHES "^\\$<" OR NOT src MATCHES "\\.cc$")
      continue()
    endif()
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${source_dir})
    get_source_file_property(alone ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT alone)
      list(APPEND batched ${src})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(script ${PROJECT_SOURCE_DIR}/tools/file_local_names.py)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.file_local_names)
  add_custom_command(OUTPUT ${stamp}
                     COMMAND ${Python_EXECUTABLE} ${script} --target ${target} --stamp ${stamp}
                             --depfile ${stamp}.d ${batched}
                     DEPENDS ${script} ${batched}
                     DEPFILE ${stamp}.d
                     COMMENT "Checking the file-local names of ${target}"
                     VERBATIM)
  add_custom_target(${target}_file_local_names ALL DEPENDS ${stamp})
endfunction()

# vorbix_compile_fast(target [NO_UNITY] [NO_PCH]): unity batches (unless NO_UNITY) and the
# shared precompiled header of the target's kind (unless NO_PCH): the programs' one holds
# GoogleTest, built with its definitions, so programs that do not link it take NO_PCH.
function(vorbix_compile_fast target)
  cmake_parse_arguments(ARG "NO_UNITY;NO_PCH" "" "" ${ARGN})
  if(VORBIX_UNITY_BUILD AND NOT ARG_NO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${VORBIX_UNITY_BATCH_SIZE})
    # A unity batch includes its sources like headers, and GCC then warns about every class
    # with a member of a type from an anonymous namespace.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    vorbix_file_local_names(${target})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    vorbix_program_level(${target})
  endif()
  if(VORBIX_PCH AND NOT ARG_NO_PCH)
    if(type STREQUAL "EXECUTABLE")
      if(TARGET vorbix_program_pch)
        target_precompile_headers(${target} REUSE_FROM vorbix_program_pch)
      endif()
    else()
      target_precompile_headers(${target} REUSE_FROM vorbix_pch)
    endif()
  endif()
endfunction()

# vorbix_library(name SOURCES ... DEPS ...): a static, position-independent
# layer library; includes are written from the repository root.
function(vorbix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  vorbix_compile_fast(${name})
  set_property(GLOBAL APPEND PROPERTY VORBIX_MODULE_LIBS ${name})
endfunction()

# vorbix_test_label(out name): the label of a test program or test source, from its name:
# "concurrency" ones form the ThreadSanitizer set (make test-tsan builds only them, through
# vorbix_concurrency_tests), "crash" ones the power-loss and fault runs; all others are "unit".
function(vorbix_test_label out name)
  set(label unit)
  if(name MATCHES "concurrency")
    set(label concurrency)
  elseif(name MATCHES "crash")
    set(label crash)
  endif()
  set(${out} ${label} PARENT_SCOPE)
endfunction()

# vorbix_test(name SOURCES ... DEPS ... [LABEL label]): a GoogleTest program run by ctest, one
# ctest entry per test (Suite.Test), all with one label: LABEL or else its name's.
function(vorbix_test name)
  if(NOT VORBIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  get_property(test_support GLOBAL PROPERTY VORBIX_TEST_SUPPORT_LIBS)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${test_support} GTest::gtest_main)
  if(VORBIX_SANITIZE)
    # A source of its own, not an archive member: nothing references the hook it defines.
    set(leak_check ${PROJECT_SOURCE_DIR}/src/util/forked_child_leak_check.cc)
    target_sources(${name} PRIVATE ${leak_check})
    set_source_files_properties(${leak_check} TARGET_DIRECTORY ${name}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  vorbix_compile_fast(${name})
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  else()
    vorbix_test_label(label ${name})
  endif()
  if(label STREQUAL "concurrency")
    if(NOT TARGET vorbix_concurrency_tests)
      add_custom_target(vorbix_concurrency_tests)
    endif()
    add_dependencies(vorbix_concurrency_tests ${name})
  endif()
  # A folder tree may set VORBIX_TEST_PREFIX (the engine's sets "quarnel.") so that its tests
  # can be picked by name: ctest -R quarnel.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_PREFIX "${VORBIX_TEST_PREFIX}"
                       PROPERTIES TIMEOUT 600 LABELS ${label})
endfunction()

# vorbix_test_program(out name test_source): the test program of layer `name` that holds
# `test_source` (for a folder that adds a definition or a dependency to one test's program).
function(vorbix_test_program out name test_source)
  get_filename_component(stem ${test_source} NAME_WE)
  vorbix_test_label(label ${stem})
  if(label STREQUAL "unit")
    set(${out} ${name}_tests PARENT_SCOPE)
  else()
    set(${out} ${name}_${label}_tests PARENT_SCOPE)
  endif()
endfunction()

# vorbix_layer(name DEPS ... [TEST_DEPS ...] [SUBFOLDERS ...] [NO_UNITY ...]
#              [TEST_SUPPORT ...]): the usual layer folder. Every *.cc that is not a test (in the
# folder and in its SUBFOLDERS) becomes part of the static library `name`; its *_test.cc become
# up to three GoogleTest programs linked against the library, by label: `name_tests`,
# `name_concurrency_tests` and `name_crash_tests`. New files are picked up at the next build
# (CONFIGURE_DEPENDS), so several people can add files to one folder without editing this file.
# NO_UNITY names sources (globs, relative to the folder) that compile on their own, outside the
# unity batches. TEST_SUPPORT names sources that only tests use: instead of joining the library
# they form `name_test_support`, which every test program of the tree links (so a layer's
# support is there for the layers above it, and never in the module).
function(vorbix_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;SUBFOLDERS;NO_UNITY;TEST_SUPPORT" ${ARGN})
  foreach(pattern ${ARG_NO_UNITY})
    file(GLOB alone CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    set_source_files_properties(${alone} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  set(support_sources "")
  foreach(pattern ${ARG_TEST_SUPPORT})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    list(APPEND support_sources ${found})
  endforeach()
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  foreach(sub ${ARG_SUBFOLDERS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cc)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  set(lib_sources "")
  set(unit_sources "")
  set(concurrency_sources "")
  set(crash_sources "")
  foreach(src ${sources})
    if(src MATCHES "_test\\.cc$")
      get_filename_component(stem ${src} NAME_WE)
      vorbix_test_label(label ${stem})
      list(APPEND ${label}_sources ${src})
    elseif(NOT src MATCHES "_fuzz\\.cc$" AND NOT src IN_LIST support_sources)
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  vorbix_library(${name} SOURCES ${lib_sources} DEPS ${ARG_DEPS})
  if(support_sources AND VORBIX_BUILD_TESTS)
    # GoogleTest's definitions are not those of the libraries' precompiled header.
    add_library(${name}_test_support STATIC ${support_sources})
    target_include_directories(${name}_test_support PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name}_test_support PUBLIC ${name} GTest::gtest)
    vorbix_compile_fast(${name}_test_support NO_PCH)
    set_property(GLOBAL APPEND PROPERTY VORBIX_TEST_SUPPORT_LIBS ${name}_test_support)
  endif()
  if(unit_sources)
    vorbix_test(${name}_tests SOURCES ${unit_sources} DEPS ${name} ${ARG_TEST_DEPS} LABEL unit)
  endif()
  foreach(label concurrency crash)
    if(${label}_sources)
      vorbix_test(${name}_${label}_tests SOURCES ${${label}_sources}
                  DEPS ${name} ${ARG_TEST_DEPS} LABEL ${label})
    endif()
  endforeach()
endfunction()
