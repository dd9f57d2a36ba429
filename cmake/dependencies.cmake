# The system packages the tree builds against, all looked up before anything else is configured:
# a machine that lacks some of them (a `pip install .` on a fresh one, say) hears about every one
# at once, by its Debian package name, instead of one failed configure per package.
#
# Imported targets for the layers: roaring::roaring, TBB::tbb, nlohmann_json::nlohmann_json,
# fmt::fmt, ZLIB::ZLIB, Threads::Threads, ICU::uc, LZ4::lz4, Snowball::stemmer, and, as the tree
# asks, Python::Module, GTest::gtest and benchmark::benchmark.
#
# VORBIX_STATIC_LIBS (the wheel's build, pyproject.toml) links LZ4 and libstemmer from their
# static archives into the module, which makes it smaller than a copy of their shared objects in
# the wheel. The others stay shared: Debian ships CRoaring, oneTBB and fmt as shared objects only,
# its ICU archive holds code that is not position-independent (it cannot go into a shared
# object), and zlib is part of every manylinux system.
option(VORBIX_STATIC_LIBS "Link LZ4 and libstemmer from their static archives" OFF)

set(vorbix_missing_packages "")

# vorbix_missing(DEBIAN_PACKAGE WHAT): one line of the final message.
macro(vorbix_missing debian what)
  list(APPEND vorbix_missing_packages "${debian} (${what})")
endmacro()

# vorbix_find_package(DEBIAN_PACKAGE NAME [find_package arguments...]): a package with a CMake
# package file; its targets come from that file.
macro(vorbix_find_package debian name)
  find_package(${name} ${ARGN} QUIET)
  if(NOT ${name}_FOUND)
    vorbix_missing(${debian} "CMake package ${name}")
  endif()
endmacro()

# vorbix_import_library(TARGET DEBIAN_PACKAGE HEADER LIBRARY [STATIC_ARCHIVE]): a library
# without a CMake package file, as one imported target over its header folder and its shared
# library, or its static archive under VORBIX_STATIC_LIBS when one is named.
function(vorbix_import_library target debian header library)
  string(MAKE_C_IDENTIFIER "${target}" var)
  set(name ${library})
  if(VORBIX_STATIC_LIBS AND ARGN)
    set(name ${ARGN})
  endif()
  string(MAKE_C_IDENTIFIER "${name}" name_var)
  find_path(VORBIX_${var}_INCLUDE_DIR ${header})
  find_library(VORBIX_${var}_${name_var}_LIBRARY NAMES ${name})
  set(location ${VORBIX_${var}_${name_var}_LIBRARY})
  if(NOT VORBIX_${var}_INCLUDE_DIR OR NOT location)
    vorbix_missing(${debian} "${header}, library ${name}")
    set(vorbix_missing_packages "${vorbix_missing_packages}" PARENT_SCOPE)
    return()
  endif()
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${location}"
    INTERFACE_INCLUDE_DIRECTORIES "${VORBIX_${var}_INCLUDE_DIR}")
endfunction()

vorbix_find_package(libroaring-dev roaring)
vorbix_find_package(libtbb-dev TBB)
vorbix_find_package(nlohmann-json3-dev nlohmann_json 3)
vorbix_find_package(libfmt-dev fmt)
vorbix_find_package(zlib1g-dev ZLIB)
find_package(Threads REQUIRED)
vorbix_import_library(LZ4::lz4 liblz4-dev lz4.h lz4 liblz4.a)
vorbix_import_library(Snowball::stemmer libstemmer-dev libstemmer.h stemmer libstemmer.a)
# ICU's character properties and case mappings.
vorbix_import_library(ICU::uc libicu-dev unicode/uchar.h icuuc)

if(NOT VORBIX_FUZZING)
  find_package(Python 3.10 QUIET COMPONENTS Interpreter Development.Module)
  if(NOT Python_Interpreter_FOUND)
    vorbix_missing(python3-dev "Python 3.10 or later with its headers")
  elseif(NOT Python_Development.Module_FOUND)
    vorbix_missing(python3-dev "the headers of Python ${Python_VERSION}, ${Python_EXECUTABLE}")
  endif()
endif()
if(VORBIX_BUILD_TESTS)
  vorbix_find_package(libgtest-dev GTest)
endif()
if(VORBIX_BUILD_BENCH)
  vorbix_find_package(libbenchmark-dev benchmark)
endif()

if(vorbix_missing_packages)
  list(REMOVE_DUPLICATES vorbix_missing_packages)
  list(LENGTH vorbix_missing_packages count)
  list(JOIN vorbix_missing_packages "\n  " lines)
  message(FATAL_ERROR
    "vorbix needs ${count} more system package(s), by their Debian names:\n"
    "  ${lines}\n"
    "`make deps` in ${PROJECT_SOURCE_DIR} installs all of them (as root); then build again.")
endif()
