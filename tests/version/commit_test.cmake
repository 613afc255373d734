# Runs cmake/OrvVersion.cmake on small trees and checks the commit it writes:
#   the top of a clone                           -> HEAD
#   the same with a tracked file changed         -> HEAD-dirty (an untracked file changes nothing)
#   a tree without .git inside another clone     -> unknown (a source tarball unpacked there)
#   a tree outside any clone                     -> unknown
# WORK must lie outside any clone for the last case: it is made under the system's temporary folder.
string(RANDOM LENGTH 10 tag)
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(WORK "$ENV{TMPDIR}/orv-version-test-${tag}")
else()
  set(WORK "/tmp/orv-version-test-${tag}")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/template.in" "@ORV_VERSION@ @ORV_COMMIT@")

set(failures 0)
function(git dir)
  execute_process(COMMAND git -c user.name=orv-test -c user.email=orv-test@example.invalid -c init.defaultBranch=main ${ARGN}
                  WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} in ${dir}: ${err}")
  endif()
endfunction()
function(expect_commit case tree expected)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${tree} -DVERSION=9.8.7 -DTEMPLATE=${WORK}/template.in
                          -DOUTPUT=${WORK}/out.txt -P "${SCRIPT}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  file(READ "${WORK}/out.txt" got)
  string(STRIP "${got}" got)
  file(REMOVE "${WORK}/out.txt")
  if(NOT rc EQUAL 0 OR NOT got STREQUAL "9.8.7 ${expected}")
    message(SEND_ERROR "${case}: expected \"9.8.7 ${expected}\", got \"${got}\" (status ${rc}) ${err}")
  else()
    message(STATUS "${case}: ${got}")
  endif()
endfunction()

# A clone with one commit.
set(clone "${WORK}/clone")
file(MAKE_DIRECTORY "${clone}")
file(WRITE "${clone}/CMakeLists.txt" "project(x)\n")
git("${clone}" init -q)
git("${clone}" add CMakeLists.txt)
git("${clone}" commit -q -m one)
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${clone}" OUTPUT_VARIABLE head
                OUTPUT_STRIP_TRAILING_WHITESPACE)
expect_commit("top of a clone" "${clone}" "${head}")

file(WRITE "${clone}/build-notes.txt" "untracked\n")
expect_commit("untracked file" "${clone}" "${head}")

file(APPEND "${clone}/CMakeLists.txt" "# changed\n")
expect_commit("tracked file changed" "${clone}" "${head}-dirty")

# The tree of a tarball unpacked inside the clone: git would answer with the clone's commit.
file(MAKE_DIRECTORY "${clone}/unpacked/orv-mssql-tool-9.8.7")
file(WRITE "${clone}/unpacked/orv-mssql-tool-9.8.7/CMakeLists.txt" "project(x)\n")
expect_commit("tree inside another clone" "${clone}/unpacked/orv-mssql-tool-9.8.7" "unknown")

file(MAKE_DIRECTORY "${WORK}/tarball")
expect_commit("tree outside any clone" "${WORK}/tarball" "unknown")

file(REMOVE_RECURSE "${WORK}")
