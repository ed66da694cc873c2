# Helper functions shared by every component folder.
#
#   vesk_component(NAME [DEPS dep...] [LIBS lib...])
#     A static library vesk_NAME from every .cc in the folder except *_test.cc,
#     *_fuzzer.cc and *_bench.cc. DEPS are other components (short names), LIBS
#     are plain link targets. Includes are rooted at src/.
#   vesk_test(NAME SOURCES src... [DEPS dep...] [LIBS lib...] [LABELS l...])
#     A GoogleTest binary whose cases ctest discovers.
#   vesk_fuzzer(NAME SOURCE src [DEPS dep...] [CORPUS dir])
#     With clang: a libFuzzer target (built only when VESK_FUZZ is on). Always:
#     a replay binary that runs the corpus under ctest.

set(VESK_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)
option(VESK_FUZZ "Build libFuzzer targets (needs clang)" OFF)

function(_vesk_dep_targets out)
  set(result)
  foreach(d IN LISTS ARGN)
    list(APPEND result vesk_${d})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Stops configure when a listed source is missing (relative names are taken from the current
# folder): a test, fuzzer or benchmark that silently drops out of the build is never run.
function(_vesk_require_sources kind name)
  foreach(src IN LISTS ARGN)
    if(IS_ABSOLUTE ${src})
      set(full ${src})
    else()
      set(full ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${full})
      message(FATAL_ERROR "${kind} ${name}: source ${full} does not exist")
    endif()
  endforeach()
endfunction()

function(vesk_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzzer|bench)\\.cc$")
  _vesk_dep_targets(deps ${ARG_DEPS})
  if(srcs)
    add_library(vesk_${name} STATIC ${srcs})
    target_include_directories(vesk_${name} PUBLIC ${VESK_SRC_ROOT})
    target_link_libraries(vesk_${name} PUBLIC ${deps} ${ARG_LIBS})
  else()
    add_library(vesk_${name} INTERFACE)
    target_include_directories(vesk_${name} INTERFACE ${VESK_SRC_ROOT})
    target_link_libraries(vesk_${name} INTERFACE ${deps} ${ARG_LIBS})
  endif()
endfunction()

function(vesk_test name)
  if(NOT VESK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LIBS;LABELS" ${ARGN})
  _vesk_require_sources(test ${name} ${ARG_SOURCES})
  _vesk_dep_targets(deps ${ARG_DEPS})
  add_executable(${name} ${ARG_SOURCES})
  if("tsan" IN_LIST ARG_LABELS)
    # Built and run again under ThreadSanitizer (the tsan_tests target, `make test-tsan`).
    set_property(GLOBAL APPEND PROPERTY VESK_TSAN_TESTS ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${deps} ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE VESK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             VESK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

function(vesk_fuzzer name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  _vesk_require_sources(fuzzer ${name} ${ARG_SOURCE})
  _vesk_dep_targets(deps ${ARG_DEPS})
  if(VESK_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${ARG_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${deps})
  endif()
  if(VESK_BUILD_TESTS)
    add_executable(${name}_replay ${ARG_SOURCE} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cc)
    target_link_libraries(${name}_replay PRIVATE ${deps})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    if(ARG_CORPUS)
      set(corpus ${ARG_CORPUS})
    endif()
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${corpus})
  endif()
endfunction()

#   vesk_bench(NAME SOURCES src... [DEPS dep...] [LIBS lib...])
#     A Google Benchmark program (sources normally under bench/), built into build/*/bench/.
function(vesk_bench name)
  if(NOT VESK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  _vesk_require_sources(benchmark ${name} ${ARG_SOURCES})
  _vesk_dep_targets(deps ${ARG_DEPS})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${deps} ${ARG_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

#   vesk_tsan_targets()
#     Once every folder was added: the target tsan_tests builds every test labelled tsan, and
#     the test tsan_tests_built (itself labelled tsan) fails when one of them was not built,
#     so `ctest -L tsan` in a build that skipped one does not pass by running fewer tests.
function(vesk_tsan_targets)
  get_property(tests GLOBAL PROPERTY VESK_TSAN_TESTS)
  if(NOT tests)
    return()
  endif()
  add_custom_target(tsan_tests)
  add_dependencies(tsan_tests ${tests})
  set(files)
  foreach(t IN LISTS tests)
    list(APPEND files "$<TARGET_FILE:${t}>")
  endforeach()
  add_test(NAME tsan_tests_built
           COMMAND ${CMAKE_COMMAND} "-DFILES=${files}" -P ${CMAKE_SOURCE_DIR}/cmake/check_built.cmake)
  set_tests_properties(tsan_tests_built PROPERTIES LABELS tsan)
endfunction()
