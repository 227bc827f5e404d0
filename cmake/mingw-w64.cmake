# Cross build for 64-bit Windows with Debian's mingw-w64 compilers:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The -posix compilers are required: the win32 thread model has no std::mutex or std::thread.
# Programs are linked statically so that the .exe runs (under Wine too) without the
# compiler's DLLs beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVRO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVRO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVRO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVRO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TAVRO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Run the unit tests under Wine (CTest and gtest_discover_tests use this).
find_program(TAVRO_WINE NAMES wine64 wine)
if(TAVRO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVRO_WINE})
endif()

# Debian ships nlohmann/json only for the host; it is header-only, so the host's headers
# serve this target too (see mingw-w64/nlohmann_jsonConfig.cmake).
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-w64 CACHE PATH "")

# The libraries cross-built by tools/windows-deps (curl, libarchive, OpenSSL, Qt, ...): the set
# named by TAVRO_WINDOWS_DEPS (variable or environment), else the newest set that script left
# in this machine's cache. Without it the build finds only what /usr/${TAVRO_MINGW_PREFIX}
# holds, which is enough for the shared runtime (TAVRO_PROGRAMS=OFF).
if(NOT TAVRO_WINDOWS_DEPS)
  if(DEFINED ENV{TAVRO_WINDOWS_DEPS})
    set(TAVRO_WINDOWS_DEPS $ENV{TAVRO_WINDOWS_DEPS})
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(TAVRO_WINDOWS_DEPS $ENV{XDG_CACHE_HOME}/tavro/windows-deps/current)
  elseif(DEFINED ENV{HOME})
    set(TAVRO_WINDOWS_DEPS $ENV{HOME}/.cache/tavro/windows-deps/current)
  endif()
endif()
if(TAVRO_WINDOWS_DEPS AND EXISTS ${TAVRO_WINDOWS_DEPS}/.complete)
  file(REAL_PATH ${TAVRO_WINDOWS_DEPS} TAVRO_WINDOWS_DEPS)
  # One folder per library; each is searched like a system root.
  file(GLOB tavro_windows_units LIST_DIRECTORIES true ${TAVRO_WINDOWS_DEPS}/*)
  foreach(unit IN LISTS tavro_windows_units)
    file(REAL_PATH ${unit} unit)
    list(APPEND CMAKE_FIND_ROOT_PATH ${unit})
  endforeach()
  # The static OpenSSL needs the Windows libraries it calls, listed after it.
  set(OPENSSL_USE_STATIC_LIBS ON)
  # Qt's code generators (moc, uic, rcc) are the machine's own, of the same version.
  set(QT_HOST_PATH /usr)
  execute_process(COMMAND gcc -print-multiarch OUTPUT_VARIABLE tavro_multiarch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${tavro_multiarch}/cmake)
  # libarchive, liblzma and libcurl are static archives: their headers must not declare DLL
  # imports.
  string(APPEND CMAKE_C_FLAGS_INIT " -DLIBARCHIVE_STATIC -DLZMA_API_STATIC -DCURL_STATICLIB")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -DLIBARCHIVE_STATIC -DLZMA_API_STATIC -DCURL_STATICLIB")
endif()
