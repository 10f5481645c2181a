# Small helpers so every folder declares its library, tests and benchmarks the same way.

# velmora_library(NAME [SHARED] SOURCES ... [LIBS ...])
# A library from the listed sources; LIBS are linked PUBLIC.
function(velmora_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;LIBS" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# velmora_module(NAME [SHARED] [LIBS ...])
# The library of the current folder, from every .cpp file directly in it. A folder that has
# only headers so far gives an interface library.
function(velmora_module name)
  cmake_parse_arguments(ARG "SHARED" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    if(ARG_SHARED)
      velmora_library(${name} SHARED SOURCES ${sources} LIBS ${ARG_LIBS})
    else()
      velmora_library(${name} SOURCES ${sources} LIBS ${ARG_LIBS})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# velmora_test_folder(PREFIX [LIBS ...] [LABELS ...] [TIMEOUT seconds])
# One test executable per *_test.cpp file of the current folder, named PREFIX_<file>.
function(velmora_test_folder prefix)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(test IN LISTS tests)
    get_filename_component(stem ${test} NAME_WE)
    set(extra)
    if(ARG_TIMEOUT)
      set(extra TIMEOUT ${ARG_TIMEOUT})
    endif()
    velmora_tests(${prefix}_${stem} SOURCES ${test} LIBS ${ARG_LIBS} LABELS ${ARG_LABELS} ${extra})
  endforeach()
endfunction()

# velmora_bench_folder(PREFIX [LIBS ...])
# One benchmark executable per *_bench.cpp file of the current folder.
function(velmora_bench_folder prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  foreach(bench IN LISTS benches)
    get_filename_component(stem ${bench} NAME_WE)
    velmora_benchmark(${prefix}_${stem} SOURCES ${bench} LIBS ${ARG_LIBS})
  endforeach()
endfunction()

# velmora_tests(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT seconds] [OWN_MAIN])
# One GoogleTest executable; each test case becomes a CTest test. OWN_MAIN: the sources
# bring their own main() (for a global test environment).
function(velmora_tests name)
  cmake_parse_arguments(ARG "OWN_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velmora_test_support GTest::gmock GTest::gtest)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gmock_main)
  endif()
  target_compile_definitions(${name} PRIVATE
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/testdata")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# velmora_benchmark(NAME SOURCES ... [LIBS ...])
# Built with the project, run by hand (see README): never part of the test run.
function(velmora_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# velmora_fuzz_test(NAME HARNESS file.cpp SOURCES ... [PACKAGES "pkg-config modules"])
# A libFuzzer target built with clang (tests/support/fuzz_target.sh) from its harness and the
# sources it needs (paths inside the repository), run by CTest for a bounded time from the seeds
# committed in fuzz_seeds/NAME beside the harness. Skipped when clang++ is missing.
function(velmora_fuzz_test name)
  cmake_parse_arguments(ARG "" "HARNESS;PACKAGES" "SOURCES" ${ARGN})
  file(RELATIVE_PATH harness ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_HARNESS})
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/fuzz_target.sh ${name} ${CMAKE_CURRENT_BINARY_DIR}/${name}
            ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_seeds/${name} "${ARG_PACKAGES}" ${harness} ${ARG_SOURCES})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS fuzz)
endfunction()
