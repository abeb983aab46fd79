# The hardening of Debian's packages (dpkg-buildflags with hardening=+all), in
# every Linux build and not only in the package's: fortified C library calls,
# stack protector and stack clash protection, control-flow protection,
# position-independent programs, and a relocation table that is read-only and
# bound at start (full RELRO, BIND_NOW).
include(CheckCXXCompilerFlag)

set(_kc_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${CMAKE_BUILD_TYPE}}")
# The package build passes the same flags in CXXFLAGS; naming a macro twice
# with another value would warn (and warnings are errors).
if(NOT _kc_flags MATCHES "_FORTIFY_SOURCE")
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()
add_compile_options(-fstack-protector-strong)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "KC_HAS${flag}" var)
  check_cxx_compiler_flag(${flag} ${var})
  if(${var})
    add_compile_options(${flag})
  endif()
endforeach()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
add_link_options(-Wl,-z,relro -Wl,-z,now)
