# House build settings and helpers shared by every folder.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# Line tables are all a sanitizer report, a crash's stack or a debugger's backtrace needs. Full
# debug info took about a quarter of the compile time and made the trees twice their size.
add_compile_options(-g1)
# Even line tables carry every template instance's full name, some 130 MB in each program that
# links the web server; compressed they are a twentieth of that, and the two trees fit in half
# the disk. Debuggers and the sanitizers' symbolizer read them as they are.
add_link_options(-Wl,--compress-debug-sections=zlib)
# Each target compiles its sources in batches of eight per unit, so the heavy headers (JSON,
# gRPC, protobuf, Beast) are parsed, and their templates emitted, once per batch rather than
# once per source. -DCMAKE_UNITY_BUILD=OFF builds one unit per source.
if(NOT DEFINED CMAKE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
endif()
if(TOLVA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The undefined-behaviour checks' data holds a pointer per check; in a position-independent
  # program each is a load-time relocation, 80 MB of them in the larger tests. The tests have no
  # use for a movable program.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  # With the sanitizers' instrumentation GCC 12 reports uninitialised members inside its own
  # std::regex automaton wherever a pattern is compiled: false alarms. The normal tree keeps
  # the warning for the system's code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

# A test's own sources are built at -O1: they mostly wait on the code under test, which keeps the
# tree's optimisation, and -O2's code generation of their assertions and fixtures took a sixth
# of their compile time.
function(tolva_test_compile_options name)
  target_compile_options(${name} PRIVATE -O1)
endfunction()

# tolva_unit_test(NAME SOURCES a_test.cc ... LIBS lib ...)
# One GoogleTest binary per folder; every case is registered with CTest and labelled "unit",
# so the sanitizer tree can run exactly the unit tests. DISABLED_ cases are the halves that a
# test runs in a child process of its own; CTest never lists them.
function(tolva_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tolva_test_compile_options(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_FILTER "-*DISABLED_*"
    PROPERTIES LABELS "unit;${T_LABELS}")
endfunction()

# tolva_e2e_test(NAME SOURCES ... LIBS ...): tests across real processes; normal tree only. The
# sanitizer tree still defines the target, for the callers' own settings, but builds it only on
# request.
function(tolva_e2e_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tolva_test_compile_options(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(TOLVA_SANITIZE)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_FILTER "-*DISABLED_*"
    PROPERTIES LABELS "e2e" ENVIRONMENT "TOLVA_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
