# Cross build for 64-bit Windows with MinGW-w64 (POSIX threads), runtime linked statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KC_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KC_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KC_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KC_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KC_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The MinGW compiler must never see /usr/include; Boost (header-only) comes in
# through a folder that holds nothing but a link to it.
set(KC_MINGW_BOOST_DIR ${CMAKE_BINARY_DIR}/mingw-sysinc)
file(MAKE_DIRECTORY ${KC_MINGW_BOOST_DIR})
if(NOT EXISTS ${KC_MINGW_BOOST_DIR}/boost)
  file(CREATE_LINK /usr/include/boost ${KC_MINGW_BOOST_DIR}/boost SYMBOLIC)
endif()
set(CMAKE_CXX_FLAGS_INIT "-isystem ${KC_MINGW_BOOST_DIR}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
