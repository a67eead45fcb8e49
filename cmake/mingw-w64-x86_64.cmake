# Cross-builds kavra for 64-bit Windows with Debian's mingw-w64 compilers and
# runs the resulting programs under Wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KAVRA_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
