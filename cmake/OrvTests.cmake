# Test binaries and their registration, shared by every test folder.
#
#   orv_add_gtests(<target> [DISCOVERY_TIMEOUT <s>] [NO_PRETTY_VALUES] [PROPERTIES <name> <value>...]
#                  [WINDOWS_SKIP] [WINDOWS_FILTER <gtest filter>] [WINDOWS_TIMEOUT <s>] [WINDOWS_ENVIRONMENT <k=v>...]
#                  [WINDOWS_SHARDS <n>]
#                  [WINDOWS_ZONES <zone>... WINDOWS_ZONE_FILTER <gtest filter>])
#
# On Linux every test case becomes a ctest test of its own (gtest_discover_tests). In the Windows
# build each test binary is ONE ctest test run through the emulator (Wine): a Wine start costs up
# to a second, one per test case would multiply the run time. WINDOWS_FILTER leaves out cases that
# cannot run there (a gtest negative filter such as "-Suite.Case:Other.*"), WINDOWS_SKIP the whole
# binary (it is still built); WINDOWS_TIMEOUT bounds
# the whole binary (default 900 s); WINDOWS_ENVIRONMENT is set for that run only. WINDOWS_SHARDS
# splits a long binary into n ctest tests (<target>.shard-<i>), each running every n-th case
# (gtest's own sharding), so that they run side by side under ctest -j.
#
# Time zones: a Windows process cannot switch to a zone with daylight-saving rules (the C runtime
# knows only fixed offsets in TZ); under Wine its system zone is the Unix TZ it started with. The
# main run has TZ=UTC; for each of WINDOWS_ZONES the cases of WINDOWS_ZONE_FILTER run once more
# in a process started in that zone (tests/support/scoped_tz.h says which zone a case may use).

# Where test code finds the stand-in servers. In the Windows build they are Linux programs of the
# Linux build: the harness has them started by the spawn broker, which knows them by name.
if(TARGET kiv-local)
  set(ORV_KIV_LOCAL_BIN "$<TARGET_FILE:kiv-local>")
else()
  set(ORV_KIV_LOCAL_BIN "kiv-local")
endif()
if(TARGET mssql-emu)
  set(ORV_MSSQL_EMU_BIN "$<TARGET_FILE:mssql-emu>")
else()
  set(ORV_MSSQL_EMU_BIN "mssql-emu")
endif()

# The certificate maker of the TLS tests (tests/support), a Linux program like the stand-ins.
if(WIN32)
  set(ORV_TEST_CERTS_BIN "orv-test-certs")
else()
  set(ORV_TEST_CERTS_BIN "$<TARGET_FILE:orv-test-certs>")
endif()

# add_dependencies() on the stand-in servers where they are part of this build.
function(orv_depends_on_servers target)
  foreach(server kiv-local mssql-emu)
    if(TARGET ${server})
      add_dependencies(${target} ${server})
    endif()
  endforeach()
endfunction()

# A test binary: built with the project's warnings and linked with LIBS and gtest's main. AGENT
# gives it the agent's path (ORV_BIN) and builds the agent first; SERVERS builds the stand-in
# servers first (tests/support/servers.h starts them). Its cases are registered by orv_add_gtests().
#
#   orv_test_binary(<target> <source>... [AGENT] [SERVERS] [LIBS <lib>...] [DEFINITIONS <name=value>...])
function(orv_test_binary target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "AGENT;SERVERS" "" "LIBS;DEFINITIONS")
  add_executable(${target} ${arg_UNPARSED_ARGUMENTS})
  target_compile_options(${target} PRIVATE ${ORV_WARNINGS})
  target_link_libraries(${target} PRIVATE ${arg_LIBS} GTest::gtest_main)
  if(arg_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_AGENT)
    target_compile_definitions(${target} PRIVATE ORV_BIN="$<TARGET_FILE:orv-mssql-tool>")
    add_dependencies(${target} orv-mssql-tool)
  endif()
  if(arg_SERVERS)
    orv_depends_on_servers(${target})
  endif()
endfunction()

function(orv_add_gtests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_PRETTY_VALUES;WINDOWS_SKIP" "DISCOVERY_TIMEOUT;WINDOWS_FILTER;WINDOWS_TIMEOUT;WINDOWS_ZONE_FILTER;WINDOWS_SHARDS"
                        "PROPERTIES;WINDOWS_ENVIRONMENT;WINDOWS_ZONES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orv_add_gtests(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(WIN32 AND arg_WINDOWS_SKIP)
    return()
  elseif(WIN32)
    set(filter "")
    if(arg_WINDOWS_FILTER)
      set(filter "--gtest_filter=${arg_WINDOWS_FILTER}")
    endif()
    if(NOT arg_WINDOWS_TIMEOUT)
      set(arg_WINDOWS_TIMEOUT 900)
    endif()
    set(shards 1)
    if(arg_WINDOWS_SHARDS)
      set(shards ${arg_WINDOWS_SHARDS})
    endif()
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      set(run ${target})
      set(env WINEDEBUG=-all TZ=UTC ${arg_WINDOWS_ENVIRONMENT})
      set(cost "")
      if(shards GREATER 1)
        set(run ${target}.shard-${i})
        list(APPEND env GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${i})
        # A binary is split because it is long: its shards start first, also in a fresh build
        # where ctest has no measured times yet.
        set(cost COST 1000)
      endif()
      add_test(NAME ${run} COMMAND ${target} ${filter})
      if(arg_PROPERTIES)
        set_tests_properties(${run} PROPERTIES ${arg_PROPERTIES})
      endif()
      # The per-case timeout of PROPERTIES would now bound the whole binary: replaced.
      set_tests_properties(${run} PROPERTIES TIMEOUT ${arg_WINDOWS_TIMEOUT} ENVIRONMENT "${env}" ${cost})
    endforeach()
    foreach(tz IN LISTS arg_WINDOWS_ZONES)
      add_test(NAME ${target}.TZ=${tz} COMMAND ${target} --gtest_filter=${arg_WINDOWS_ZONE_FILTER})
      set_tests_properties(${target}.TZ=${tz} PROPERTIES TIMEOUT ${arg_WINDOWS_TIMEOUT}
                                                         ENVIRONMENT "WINEDEBUG=-all;TZ=${tz}")
    endforeach()
  else()
    set(discover "")
    if(arg_NO_PRETTY_VALUES)
      list(APPEND discover NO_PRETTY_VALUES)
    endif()
    if(arg_DISCOVERY_TIMEOUT)
      list(APPEND discover DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT})
    endif()
    if(arg_PROPERTIES)
      list(APPEND discover PROPERTIES ${arg_PROPERTIES})
    endif()
    gtest_discover_tests(${target} ${discover})
  endif()
endfunction()

# Runs a benchmark once at a tiny size as a test (label "bench"), so that none rots unseen; its
# figures are not judged. COMMAND is the command line, ENV its environment (NAME=VALUE items).
function(orv_bench_smoke name)
  cmake_parse_arguments(B "" "" "COMMAND;ENV" ${ARGN})
  add_test(NAME bench_smoke.${name} COMMAND ${B_COMMAND} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(bench_smoke.${name} PROPERTIES LABELS bench TIMEOUT 600 ENVIRONMENT "${B_ENV}")
endfunction()
