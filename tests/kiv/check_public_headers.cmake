# The storage client's users (the agent, the tools, the client's own public headers) include only
# its public headers: nothing under kiv/internal/.
file(GLOB_RECURSE users ${ROOT}/src/*.h ${ROOT}/src/*.cpp ${ROOT}/tools/*.h ${ROOT}/tools/*.cpp)
file(GLOB public ${ROOT}/kiv/*.h)
set(found "")
foreach(f IN LISTS users public)
  file(STRINGS ${f} lines REGEX "#include \"kiv/internal/")
  if(lines)
    string(APPEND found "\n  ${f}: ${lines}")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "internal headers of the storage client included by its users:${found}")
endif()
