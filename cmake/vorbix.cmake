# Helpers shared by every layer's CMakeLists.txt.

# vorbix_library(name SOURCES ... DEPS ...): a static, position-independent
# layer library; includes are written from the repository root.
function(vorbix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY VORBIX_MODULE_LIBS ${name})
endfunction()

# vorbix_test(name SOURCES ... DEPS ... [LABEL label]): a GoogleTest binary run by ctest.
function(vorbix_test name)
  if(NOT VORBIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  # One label per binary, LABEL or else its name's: "concurrency" binaries form the
  # ThreadSanitizer set (make test-tsan builds only them, through vorbix_concurrency_tests),
  # "crash" binaries the power-loss and fault runs; every other binary is "unit".
  set(label unit)
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  elseif(name MATCHES "concurrency")
    set(label concurrency)
  elseif(name MATCHES "crash")
    set(label crash)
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

# vorbix_layer(name DEPS ... [TEST_DEPS ...]): the usual layer folder. Every
# *.cc that is not a test becomes part of the static library `name`; every
# *_test.cc becomes its own GoogleTest binary `name_<stem>` linked against the
# library. New files are picked up at the next build (CONFIGURE_DEPENDS), so
# several people can add files to one folder without editing this file.
function(vorbix_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  foreach(src ${sources})
    if(src MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    elseif(NOT src MATCHES "_fuzz\\.cc$")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  vorbix_library(${name} SOURCES ${lib_sources} DEPS ${ARG_DEPS})
  foreach(test_src ${test_sources})
    get_filename_component(stem ${test_src} NAME_WE)
    vorbix_test(${name}_${stem} SOURCES ${test_src} DEPS ${name} ${ARG_TEST_DEPS})
  endforeach()
endfunction()
