# Cross build for Windows x86-64 (Windows 10 and later) with Debian's mingw-w64 posix toolchain.
# The posix thread model is what C++ threads, mutexes and condition variables need.
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake
#
# Dependencies are looked up in the cache that scripts/build-windows.sh fills:
# $ORV_WINDOWS_DEPS, else ~/.cache/orv-windows-deps, one installed prefix per sub-folder.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORV_MINGW_TRIPLET}-windres)

# Windows 10 API level; 64-bit off_t and file offsets (without it multi-GiB files break).
set(ORV_MINGW_DEFINES "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${ORV_MINGW_DEFINES}")
set(CMAKE_CXX_FLAGS_INIT "${ORV_MINGW_DEFINES}")
# Debug information as DWARF 4: Wine's DbgHelp reads it (GCC 12's default DWARF 5 it does not), so
# call traces under Wine name functions and lines. Windows' own DbgHelp reads no DWARF: there a
# trace names module and offset.
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_DEBUG_INIT "-g -gdwarf-4")
  set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO_INIT "-O2 -g -gdwarf-4 -DNDEBUG")
endforeach()

# One folder to copy: the GCC runtime, the C++ library and winpthread are linked in statically.
# -static picks winpthread's archive; Windows' own DLLs stay linked through their import libraries.
# GCC 12 in C++23 mode emits std::type_info::operator== inline in every object that compares types,
# and the static libstdc++ defines it out of line as well: the linker would stop at the duplicate.
# Both are the same comparison, so the linker may keep the first (fixed in later GCC releases).
set(ORV_MINGW_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${ORV_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${ORV_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${ORV_MINGW_STATIC_RUNTIME}")

# The dependency cache, each sub-folder an install prefix.
if(DEFINED ENV{ORV_WINDOWS_DEPS} AND NOT "$ENV{ORV_WINDOWS_DEPS}" STREQUAL "")
  set(ORV_WINDOWS_DEPS "$ENV{ORV_WINDOWS_DEPS}" CACHE PATH "Windows dependency cache")
else()
  set(ORV_WINDOWS_DEPS "$ENV{HOME}/.cache/orv-windows-deps" CACHE PATH "Windows dependency cache")
endif()
# Only folders whose build finished (the script marks them with .built).
file(GLOB _orv_built_marks "${ORV_WINDOWS_DEPS}/*/.built")
set(ORV_WINDOWS_DEP_PREFIXES "")
foreach(mark IN LISTS _orv_built_marks)
  get_filename_component(prefix "${mark}" DIRECTORY)
  list(APPEND ORV_WINDOWS_DEP_PREFIXES "${prefix}")
endforeach()
list(SORT ORV_WINDOWS_DEP_PREFIXES)

set(CMAKE_FIND_ROOT_PATH ${ORV_WINDOWS_DEP_PREFIXES} /usr/${ORV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Prefer the static archives (libz.a over libz.dll.a, for instance).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .dll.a .lib)

# Libraries that are linked by plain name (no CMake package of their own) and their headers.
foreach(prefix IN LISTS ORV_WINDOWS_DEP_PREFIXES)
  if(IS_DIRECTORY "${prefix}/include")
    list(APPEND CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${prefix}/include")
    list(APPEND CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${prefix}/include")
  endif()
  if(IS_DIRECTORY "${prefix}/lib")
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -L${prefix}/lib")
    string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -L${prefix}/lib")
  endif()
endforeach()

# pkg-config sees the cache only, never the build machine's own libraries.
set(ORV_WINDOWS_PKG_CONFIG_DIRS "")
foreach(prefix IN LISTS ORV_WINDOWS_DEP_PREFIXES)
  foreach(sub lib/pkgconfig share/pkgconfig)
    if(IS_DIRECTORY "${prefix}/${sub}")
      list(APPEND ORV_WINDOWS_PKG_CONFIG_DIRS "${prefix}/${sub}")
    endif()
  endforeach()
endforeach()
string(REPLACE ";" ":" _orv_pc_path "${ORV_WINDOWS_PKG_CONFIG_DIRS}")
set(ENV{PKG_CONFIG_LIBDIR} "${_orv_pc_path}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test binaries run under Wine, and test discovery waits for ctest so that a build never starts Wine.
if(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
