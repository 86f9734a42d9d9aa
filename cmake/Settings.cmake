# qs_settings: the compile settings every product and test target links privately.
option(QS_WERROR "Treat compiler warnings as errors" OFF)
option(QS_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

add_library(qs_settings INTERFACE)
target_compile_features(qs_settings INTERFACE cxx_std_20)
target_compile_options(qs_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wnon-virtual-dtor -Woverloaded-virtual
  -Wnull-dereference -Wextra-semi -Wunused
  $<$<BOOL:${QS_WERROR}>:-Werror>)
# g++ 12 at -O2 and above reports -Wrestrict inside libstdc++'s own std::string code for plain
# appends and inserts (GCC bug 105651); the warning says nothing about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(qs_settings INTERFACE -Wno-restrict)
endif()
target_compile_definitions(qs_settings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
if(QS_SANITIZE)
  target_compile_options(qs_settings INTERFACE -fsanitize=address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # Every check the sanitizers add carries static data holding addresses. In a position-
  # independent binary the loader relocates millions of them at each start, close to a second
  # per process, and the tests start thousands of processes; this build is only for tests.
  # Line tables are all that the sanitizers' reports need of the debug information.
  target_compile_options(qs_settings INTERFACE -g1)
  target_link_options(qs_settings INTERFACE -fsanitize=address,undefined -no-pie)
endif()
# gold links the large test binaries in about half the time of the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold QS_HAVE_GOLD)
if(QS_HAVE_GOLD)
  target_link_options(qs_settings INTERFACE -fuse-ld=gold)
endif()
# The harnesses need every library built with coverage for libFuzzer and the sanitizers on.
if(QS_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QS_BUILD_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++")
  endif()
  target_compile_options(qs_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
  target_link_options(qs_settings INTERFACE -fsanitize=address,undefined)
endif()

# Test code is built at -O1 in an optimised build. The product libraries the tests exercise
# keep the build's own optimisation; the test bodies, which GoogleTest's macros make large,
# gain nothing from -O3 and compile in half the time at -O1.
add_library(qs_test_settings INTERFACE)
# At -O1 g++ 12 follows nlohmann's value() far enough to report a null dereference that the
# type check before it rules out; the warning stays on for the product code.
target_compile_options(qs_test_settings INTERFACE
                       "$<$<CONFIG:Release,RelWithDebInfo>:-O1;-Wno-null-dereference>")

# qs_library(<folder>): one static library per folder under src/, named qs_<folder>, built
# from every source file of that folder (internal/ included).
function(qs_library folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.h)
  add_library(qs_${folder} STATIC ${sources})
  target_include_directories(qs_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qs_${folder} PRIVATE qs_settings)
endfunction()

# qs_unit_tests(<folder> <libraries...>): one GoogleTest binary per folder of tests/unit/.
function(qs_unit_tests folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(qs_${folder}_tests ${sources})
  target_link_libraries(qs_${folder}_tests PRIVATE ${ARGN} qs_testing GTest::gmock_main
                        qs_settings qs_test_settings)
  gtest_discover_tests(qs_${folder}_tests TEST_PREFIX ${folder}.
                       PROPERTIES ENVIRONMENT "QS_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data"
                       DISCOVERY_TIMEOUT 30)
endfunction()
