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
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT VESK_FUZZ AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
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
