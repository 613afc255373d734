# Writes the source that names the program's version and the commit it was built from.
#
#   cmake -DSOURCE_DIR=<tree> -DVERSION=<x.y.z> -DTEMPLATE=<version.cpp.in> -DOUTPUT=<file> -P OrvVersion.cmake
#
# The commit is HEAD of the git clone whose top is SOURCE_DIR, followed by "-dirty" when tracked
# files differ from it. A tree that is not the top of a clone (a source tarball, also one unpacked
# inside some other clone) or a machine without git says "unknown". The build runs this before
# every build of the programs; the file is rewritten only when its text changes, so an unchanged
# commit compiles nothing.
foreach(var SOURCE_DIR VERSION TEMPLATE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "OrvVersion.cmake: ${var} is not set")
  endif()
endforeach()

set(ORV_COMMIT unknown)
find_program(ORV_GIT git)
if(ORV_GIT)
  execute_process(COMMAND "${ORV_GIT}" rev-parse --show-toplevel
                  WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE top
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" tree)
  endif()
  if(rc EQUAL 0 AND top STREQUAL tree)
    execute_process(COMMAND "${ORV_GIT}" rev-parse --verify HEAD
                    WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE head
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      set(ORV_COMMIT "${head}")
      # Read only: no index refresh is written while someone else works in the clone.
      execute_process(COMMAND "${ORV_GIT}" --no-optional-locks status --porcelain --untracked-files=no
                      WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE changes ERROR_QUIET)
      if(NOT rc EQUAL 0 OR NOT changes STREQUAL "")
        string(APPEND ORV_COMMIT "-dirty")
      endif()
    endif()
  endif()
endif()

set(ORV_VERSION "${VERSION}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
