# Build speed of the test programs (vesk_test). A clean build is mostly compiling,
# and the test sources are the bigger half of it although they are only checks: the
# code under test lives in the libraries, which keep the build type's options.
# - Outside Debug builds the test sources compile without optimisation or debug
#   info (VESK_TEST_COMPILE_OPTIONS).
# - All test programs share one precompiled header of GoogleTest, GoogleMock,
#   nlohmann/json and the standard library. A precompiled header serves only targets
#   compiled with the same options, so it lives in a tiny program of its own built
#   with exactly the test options.
# - Each test program compiles as one unity source (unless vesk_test is given
#   NO_UNITY, or VESK_TEST_UNITY is OFF): its sources are included into one file,
#   which parses the headers and instantiates the common templates once. Names at
#   namespace scope, anonymous namespaces included, must differ between the sources
#   of one program.
set(VESK_TEST_COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O0;-g0>" CACHE STRING
    "compile options of the test programs' own sources")
option(VESK_TEST_UNITY "compile each test program as one unity source" ON)

set(VESK_TEST_PCH OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT VESK_FUZZ AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS
   AND "tests" IN_LIST VESK_COMPONENTS)
  set(VESK_TEST_PCH ON)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/vesk_test_pch.cpp CONTENT "int main() { return 0; }\n")
  add_executable(vesk_test_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/vesk_test_pch.cpp)
  target_link_libraries(vesk_test_pch PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json)
  target_compile_options(vesk_test_pch PRIVATE ${VESK_TEST_COMPILE_OPTIONS} -pthread)
  target_precompile_headers(vesk_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <expected> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <vector>)
endif()

# Called by vesk_test() for each test program: vesk_fast_test_build(NAME [UNITY]).
function(vesk_fast_test_build name)
  cmake_parse_arguments(B "UNITY" "" "" ${ARGN})
  # -pthread everywhere: it defines _REENTRANT, which must match the precompiled header.
  target_compile_options(${name} PRIVATE ${VESK_TEST_COMPILE_OPTIONS} -pthread)
  if(VESK_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM vesk_test_pch)
  endif()
  if(B_UNITY AND VESK_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    # Included sources count as headers to GCC, which then warns about every test
    # fixture in an anonymous namespace.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# The fuzz tree (clang, sanitizers) spends its time in the JSON-heavy libraries;
# there the static libraries share one precompiled header of nlohmann/json and the
# standard library (vesk_precompile_libraries, called once all components are
# added). Clang refuses a precompiled header built with other language options, so
# only position-independent static libraries with default visibility and no header
# of their own take part; a library that needs other options (say -fno-exceptions)
# must set PRECOMPILE_HEADERS_REUSE_FROM itself or be left out here. GCC's
# precompiled headers cost as much as they save on the optimised library sources,
# so the normal tree does without.
function(vesk_precompile_libraries)
  if(NOT (VESK_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang") OR CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  # Created here, after the sanitizer options, which it must share with its users.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/vesk_lib_pch.cpp CONTENT "\n")
  add_library(vesk_lib_pch STATIC EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/vesk_lib_pch.cpp)
  target_link_libraries(vesk_lib_pch PRIVATE nlohmann_json::nlohmann_json)
  target_compile_options(vesk_lib_pch PRIVATE -pthread)
  target_precompile_headers(vesk_lib_pch PRIVATE <nlohmann/json.hpp>
    <algorithm> <chrono> <cstdint> <cstring> <expected> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <string> <string_view> <vector>)
  get_property(dirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    string(REGEX REPLACE "/.*" "" top "${rel}")
    if(NOT top IN_LIST ARGN)
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      get_target_property(visibility ${t} CXX_VISIBILITY_PRESET)
      get_target_property(own ${t} PRECOMPILE_HEADERS)
      get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
      if(type STREQUAL "STATIC_LIBRARY" AND NOT visibility AND NOT own AND NOT reuse)
        target_compile_options(${t} PRIVATE -pthread)
        target_precompile_headers(${t} REUSE_FROM vesk_lib_pch)
      endif()
    endforeach()
  endwhile()
endfunction()
