# The test programs of one directory: each source is a gtest program whose cases ctest runs
# one by one on the simulated board, with the environment below plus the entries given.
#
#   tovik_add_test_programs(SOURCES <files> [ENV <entries>] [DEPENDS <targets>])
include(GoogleTest)

function(tovik_add_test_programs)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "SOURCES;ENV;DEPENDS")
  set(env
    "TOVIKSIM_PRELOAD=$<TARGET_FILE:TovikSimPreload>"
    "TOVIKSIM_BIN=$<TARGET_FILE:TovikSim>"
    "TOVIKPOWER_BIN=$<TARGET_FILE:TovikPower>"
    "LD_PRELOAD=$<TARGET_FILE:TovikSimPreload>"
    ${arg_ENV})
  if(TOVIK_SANITIZE STREQUAL "address")
    # The simulator's preload is loaded ahead of gcc's shared ASan runtime.
    # A thread that ends by cancellation leaves its frames' redzones poisoned, and the runtime's
    # own sigaltstack call at thread exit then reports a false stack overflow.
    list(APPEND env "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:use_sigaltstack=0"
                    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
                    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  elseif(TOVIK_SANITIZE STREQUAL "thread")
    list(APPEND env "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
  endif()

  # gtest_discover_tests (CMake < 3.28) splits a list-valued ENVIRONMENT into separate
  # properties, so only its first entry would arrive; ctest sets it again from a script
  # that runs after the discovery scripts.
  set(script "")
  foreach(src IN LISTS arg_SOURCES)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE tovik_test_support TovikPowerApp GTest::gtest_main)
    add_dependencies(${name} TovikPower TovikSim TovikSimPreload ${arg_DEPENDS})
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 30
      PROPERTIES ENVIRONMENT "${env}" TIMEOUT 120)
    string(APPEND script
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${env}]==])\nendif()\n")
  endforeach()
  set(env_script ${CMAKE_CURRENT_BINARY_DIR}/tovik_test_env.cmake)
  file(GENERATE OUTPUT ${env_script} CONTENT "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
endfunction()
