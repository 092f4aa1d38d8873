# Shared build rules of the project's own targets.

# Flags for every target of the project. Bit-exact host code relies on -ffp-contract=off:
# g++ fuses a*b+c by default. The fast kernel build overrides this for its own sources.
set(ZOV_WARNINGS -Wall -Wextra -Werror)
set(ZOV_ARCH_FLAGS -march=x86-64-v3 -mtune=generic)
set(ZOV_FP_FLAGS -ffp-contract=off)

if(ZOV_SANITIZE STREQUAL "asan")
  set(ZOV_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_definitions(ZOV_CHECKED_ACCESS=1)
elseif(ZOV_SANITIZE STREQUAL "tsan")
  set(ZOV_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_definitions(ZOV_CHECKED_ACCESS=1)
else()
  set(ZOV_SAN_FLAGS "")
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_definitions(ZOV_CHECKED_ACCESS=1)
endif()
add_compile_options(${ZOV_SAN_FLAGS})
# Fuzz builds instrument every library for coverage, not only the fuzzer's own source.
if(ZOV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
add_link_options(${ZOV_SAN_FLAGS})

# zov_target_flags(<target>): warnings and code-generation flags of the project's own code.
function(zov_target_flags target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE ${ZOV_WARNINGS} ${ZOV_ARCH_FLAGS} ${ZOV_FP_FLAGS})
endfunction()

# zov_component(<name> [HEADER_ONLY] [DEPS <targets...>] [TEST_DEPS <targets...>])
# One library per component from <dir>/src/**.cpp (kernel sources *.metal.cpp excepted); headers are included from the repository
# root ("vorel-core/src/text/turboquant.h"). Tests: <dir>/tests/*.cpp, one executable per label group (below).
function(zov_component name)
  cmake_parse_arguments(ARG "HEADER_ONLY" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  # Kernel sources (*.metal.cpp) are compiled twice by the kernel-library rules, not here.
  list(FILTER srcs EXCLUDE REGEX "\\.metal\\.cpp$")
  if(ARG_HEADER_ONLY OR NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  else()
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    zov_target_flags(${name})
  endif()
  if(ZOV_BUILD_TESTS)
    file(GLOB test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    list(FILTER test_srcs EXCLUDE REGEX "\\.metal\\.cpp$")
    # Labels by file name: tests/*_slow_test.cpp are labelled "slow" (left out of the sanitizer
    # runs), tests/*_e2e_test.cpp "e2e", every other test file "unit"; each group is one executable
    # (${name}_tests, ${name}_slow_tests, ${name}_e2e_tests).
    set(slow_srcs ${test_srcs})
    list(FILTER slow_srcs INCLUDE REGEX "_slow_test\\.cpp$")
    set(e2e_srcs ${test_srcs})
    list(FILTER e2e_srcs INCLUDE REGEX "_e2e_test\\.cpp$")
    set(unit_srcs ${test_srcs})
    list(FILTER unit_srcs EXCLUDE REGEX "_(slow|e2e)_test\\.cpp$")
    set(test_env "")
    if(ZOV_SANITIZE STREQUAL "tsan")
      set(test_env "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
    endif()
    foreach(group IN ITEMS unit slow e2e)
      if(NOT ${group}_srcs)
        continue()
      endif()
      if(group STREQUAL "unit")
        set(exe ${name}_tests)
      else()
        set(exe ${name}_${group}_tests)
      endif()
      add_executable(${exe} ${${group}_srcs})
      target_link_libraries(${exe} PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
      target_compile_definitions(${exe} PRIVATE
        ZOV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZOV_BINARY_DIR="${PROJECT_BINARY_DIR}"
        ZOV_PYTHON="${ZOV_PYTHON}")
      zov_target_flags(${exe})
      gtest_discover_tests(${exe}
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        PROPERTIES LABELS ${group} ENVIRONMENT "${test_env}"
        DISCOVERY_TIMEOUT 60)
    endforeach()
  endif()
endfunction()

# zov_add_fuzzer(<name> SOURCES <files...> DEPS <targets...>): a libFuzzer target, built with ZOV_FUZZ.
function(zov_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZOV_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # scripts/fuzz.sh runs every fuzz_* at the top of the build directory.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  zov_target_flags(${name})
  set_property(GLOBAL APPEND PROPERTY ZOV_FUZZERS ${name})
endfunction()

# zov_add_benchmark(<name> SOURCES <files...> DEPS <targets...>): a Google Benchmark program.
function(zov_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZOV_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  zov_target_flags(${name})
endfunction()
