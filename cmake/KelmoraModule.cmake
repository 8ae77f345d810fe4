# Libraries and test executables compile their sources in unity batches, which parse the shared
# headers (JSON, fmt, Asio) and instantiate their common templates once per batch, not once per
# source. Sources of one batch share their anonymous namespaces, so a helper name defined in two of
# them clashes: rename it, fold the two into one, or set SKIP_UNITY_BUILD_INCLUSION on a source that
# cannot join. A source with compile options of its own is compiled alone.
# Each unit also generates the inline and template code it uses (JSON, Beast, gtest), so fewer,
# larger units generate it fewer times; the largest still builds beside the others on two cores.
set(KELMORA_UNITY_BATCH 16 CACHE STRING "Sources per unity unit of the libraries")
# Test sources are small beside the gtest and JSON headers every one of them parses.
set(KELMORA_TEST_UNITY_BATCH 32 CACHE STRING "Sources per unity unit of the test executables")
# Off (the dev preset): every source is a unit of its own, so an edit recompiles only its source.
option(KELMORA_UNITY_BUILD "Compile libraries and test executables in unity batches" ON)

# kelmora_module(<name> SOURCES ... [DEPS ...] [PCH ...])
# One static library per module folder, built in unity batches. Its include root follows its top folder: base/ for the
# foundation, src/ for the service's modules, the repository root for platform/ and native/.
# A target sees its own root and those of the targets it links. The roots are shared (every src/
# target has src/; platform/ and native/ share the repository root), so a header of a module the
# target does not link, even one of a higher layer, is still found: the direction of includes and
# links is checked by scripts/check-layers (CTest `layers`), not by the include paths.
function(kelmora_include_root out_var)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX MATCH "^[^/]+" top "${rel}")
  if(top STREQUAL "base")
    set(${out_var} ${PROJECT_SOURCE_DIR}/base PARENT_SCOPE)
  elseif(top STREQUAL "src")
    set(${out_var} ${PROJECT_SOURCE_DIR}/src PARENT_SCOPE)
  elseif(top STREQUAL "platform" OR top STREQUAL "native")
    set(${out_var} ${PROJECT_SOURCE_DIR} PARENT_SCOPE)
  else()
    message(FATAL_ERROR "kelmora_module: no include root for folder ${rel}")
  endif()
endfunction()

function(kelmora_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(kelmora_${name} STATIC ${M_SOURCES})
  set_target_properties(kelmora_${name} PROPERTIES UNITY_BUILD ${KELMORA_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE ${KELMORA_UNITY_BATCH})
  kelmora_include_root(root)
  target_include_directories(kelmora_${name} PUBLIC ${root})
  target_link_libraries(kelmora_${name} PUBLIC ${M_DEPS})
  if(M_PCH)
    target_precompile_headers(kelmora_${name} PRIVATE ${M_PCH})
  endif()
  set_property(GLOBAL APPEND PROPERTY KELMORA_MODULES kelmora_${name})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(TARGET kelmora_${name} PROPERTY KELMORA_FOLDER "${rel}")
endfunction()

# The modules of a unity build share one precompiled header of the heavy headers that no target's
# macros change: the standard library, fmt and JSON. A compiler takes it only from units compiled
# with the options it was built with, so there is one per distinct option set (the sanitize build
# compiles some modules at -O0), built by kelmora_library_pch or kelmora_library_pch_O0, and a
# source with options of its own compiles without it. Builds without unity batches (the dev preset)
# take none, so each source there shows that it includes what it uses.
set(KELMORA_LIBRARY_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <deque>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <string>
  <string_view> <system_error> <thread> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

function(kelmora_library_pch_target name level)
  if(NOT TARGET ${name})
    add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/cmake/library_pch.cpp)
    target_compile_options(${name} PRIVATE -pthread ${level})
    target_link_libraries(${name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    target_precompile_headers(${name} PRIVATE ${KELMORA_LIBRARY_PCH_HEADERS})
  endif()
endfunction()

# Called once every module's options are final (the sanitize build sets their levels last).
function(kelmora_library_pch)
  if(NOT KELMORA_UNITY_BUILD)
    return()
  endif()
  get_property(modules GLOBAL PROPERTY KELMORA_MODULES)
  foreach(target IN LISTS modules)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    if(own)
      continue()
    endif()
    get_target_property(options ${target} COMPILE_OPTIONS)
    if("-O0" IN_LIST options)
      set(pch kelmora_library_pch_O0)
      kelmora_library_pch_target(${pch} -O0)
    else()
      set(pch kelmora_library_pch)
      kelmora_library_pch_target(${pch} "")
    endif()
    target_precompile_headers(${target} REUSE_FROM ${pch})
    # -pthread and fmt's macros on every module's C++ units, as most get them from their
    # libraries: the header is taken only by units compiled the way it was.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-pthread>)
    target_compile_definitions(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:$<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>>)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
      get_property(source_options SOURCE ${source} DIRECTORY ${dir} PROPERTY COMPILE_OPTIONS)
      if(source_options)
        set_property(SOURCE ${source} DIRECTORY ${dir} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# Writes <build>/target-graph.txt: one line per module, "name<TAB>folder<TAB>deps;...<TAB>sources;...",
# read by scripts/check-layers.
function(kelmora_write_target_graph)
  get_property(modules GLOBAL PROPERTY KELMORA_MODULES)
  set(lines "")
  foreach(target IN LISTS modules)
    get_target_property(folder ${target} KELMORA_FOLDER)
    get_target_property(deps ${target} LINK_LIBRARIES)
    get_target_property(sources ${target} SOURCES)
    set(project_deps "")
    foreach(dep IN LISTS deps)
      if(dep MATCHES "^kelmora_")
        list(APPEND project_deps ${dep})
      endif()
    endforeach()
    string(REPLACE ";" "," project_deps "${project_deps}")
    string(REPLACE ";" "," sources "${sources}")
    string(APPEND lines "${target}\t${folder}\t${project_deps}\t${sources}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/target-graph.txt "${lines}")
endfunction()

# The GStreamer plugin registry of the whole-process tests and the benchmark smoke runs: made for
# each run by the fixture `e2e-gst-registry` (tests/e2e), then only read.
set(KELMORA_GST_REGISTRY ${CMAKE_BINARY_DIR}/Testing/gst-registry.bin)
set(KELMORA_GST_REGISTRY_READER_ENV "GST_REGISTRY=${KELMORA_GST_REGISTRY}" "GST_REGISTRY_UPDATE=no")

# Test executables, and the tools and libraries only tests use, compile at -Og, which spends less
# on optimising test code. Only the test's own sources take the lower level; the libraries it links
# keep the build's, so the code under test is the shipped code.
function(kelmora_test_flags name)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${KELMORA_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE ${KELMORA_TEST_UNITY_BATCH})
  kelmora_test_optimisation(${name})
endfunction()

# clang reads -Og as -O1, the level the sanitize build already has: there test code takes -O0.
# Test code has no debug information (-g0: a sixteenth to a tenth of its compile time): a failure
# names its file and line through the test macros, and the code under test keeps its own.
# -pthread on every test unit, as some get it from their libraries: the precompiled header below
# is taken only by units compiled the way it was.
function(kelmora_test_optimisation name)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE -O0 -g0 -pthread)
  else()
    target_compile_options(${name} PRIVATE -Og -g0 -pthread)
  endif()
endfunction()

# The test executables share one precompiled header (gtest, gmock, JSON and the standard library),
# built once by kelmora_test_support with the test flags. A compiler takes it only with the flags
# and macros it was built with, so it holds nothing whose macros a test may set (fmt, spdlog, Boost).
set(KELMORA_TEST_PCH kelmora_test_support)

# A test executable: the test flags, the shared precompiled header, gtest, and one CTest test per
# gtest suite (cmake/gtest_suites.cmake), whose cases run in one process: a suite's cases share
# its fixture's setting-up anyway, and a process of a sanitized test executable costs more to
# start and end (its libraries, the sanitizer's own start, the leak check at exit) than most cases
# take. `ctest -R <suite>` runs a suite; `<executable> --gtest_filter=<suite>.<case>` one case.
function(kelmora_test_executable name labels)
  add_executable(${name} ${ARGN})
  kelmora_test_flags(${name})
  target_link_libraries(${name} PRIVATE kelmora_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM ${KELMORA_TEST_PCH})
  # Debug sections left uncompressed (the default build compresses those of what it ships): the
  # link of a large test executable takes half the time.
  target_link_options(${name} PRIVATE -Wl,--compress-debug-sections=none)
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  string(REPLACE ";" "," label_text "${labels}")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${name}> -DOUT=${suites} -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}
            -DLABELS=${label_text} -P ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake
    VERBATIM)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include} "if(EXISTS [==[${suites}]==])\n  include([==[${suites}]==])\nelse()\n"
       "  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# Test groups. A group is one executable for the tests of several folders, so their sources share
# unity batches and one link. kelmora_test_group(<name>) puts the kelmora_test calls of this folder
# and of the folders below it into group <name>; a test names another with GROUP, and one with
# LABELS of its own stays an executable apart. Tests that start the heavy media libraries
# (libavcodec for the H.264 oracle) keep to a group of their own, as each test case pays for the
# libraries of its executable when it starts.
function(kelmora_test_group_target name)
  if(NOT TARGET ${name})
    kelmora_test_executable(${name} unit)
  endif()
endfunction()

macro(kelmora_test_group name)
  kelmora_test_group_target(${name})
  set(KELMORA_TEST_GROUP ${name})
endmacro()

# kelmora_test(<name> SOURCES ... [DEPS ...] [DEFINITIONS ...] [INCLUDES ...] [NEEDS ...] [LABELS ...] [GROUP <group>])
# DEFINITIONS and INCLUDES are the test's private compile definitions and include folders; NEEDS
# are targets built before it runs (the platform overlay, the stand-in programs it starts).
# In a group the sources join the group's executable and <name> only names them.
function(kelmora_test name)
  cmake_parse_arguments(T "" "GROUP" "SOURCES;DEPS;DEFINITIONS;INCLUDES;NEEDS;LABELS" ${ARGN})
  if(NOT T_GROUP)
    set(T_GROUP ${KELMORA_TEST_GROUP})
  endif()
  if(T_GROUP AND NOT T_LABELS)
    set(target ${T_GROUP})
    kelmora_test_group_target(${target})
    target_sources(${target} PRIVATE ${T_SOURCES})
  else()
    if(NOT T_LABELS)
      set(T_LABELS unit)
    endif()
    set(target ${name})
    kelmora_test_executable(${target} "${T_LABELS}" ${T_SOURCES})
  endif()
  target_link_libraries(${target} PRIVATE ${T_DEPS})
  if(T_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_INCLUDES)
    target_include_directories(${target} PRIVATE ${T_INCLUDES})
  endif()
  if(T_NEEDS)
    add_dependencies(${target} ${T_NEEDS})
  endif()
endfunction()

# kelmora_fuzzer(<name> SOURCES ... DEPS ...): defined only with -DKELMORA_FUZZ=ON and clang. Part
# of that build's default target, so a build that defines them links them all (they cannot rot);
# the target `fuzzers` builds just them.
function(kelmora_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  if(KELMORA_FUZZ)
    add_executable(${name} ${F_SOURCES})
    add_dependencies(fuzzers ${name})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_DEPS})
  endif()
endfunction()
