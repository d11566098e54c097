# Debian's hardening flags, as dpkg-buildflags gives them to package builds: format-string
# errors, a stack protector, fortified libc calls where the code is optimised, and full RELRO
# with bind-now. PIE is the compiler's default on Debian, for gcc and clang alike.
# A flag the user's own flags already choose (CMAKE_<LANG>_FLAGS from dpkg-buildflags, say)
# is left to them. Sanitizer and fuzz builds go without: they check memory themselves, and
# fortify's checked variants of libc calls get past some of their interceptors.
option(TOVIK_HARDENING "Build with Debian's hardening flags" ON)

if(NOT TOVIK_HARDENING OR NOT TOVIK_SANITIZE STREQUAL "" OR TOVIK_FUZZ)
  return()
endif()

string(TOUPPER "${CMAKE_BUILD_TYPE}" tovik_build_type)
set(tovik_cflags "${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${tovik_build_type}}")
string(APPEND tovik_cflags " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${tovik_build_type}}")
set(tovik_ldflags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}")

set(tovik_add "")
if(NOT tovik_cflags MATCHES "format-security")
  string(APPEND tovik_add " -Wformat -Werror=format-security")
endif()
if(NOT tovik_cflags MATCHES "-f(no-)?stack-protector")
  string(APPEND tovik_add " -fstack-protector-strong")
endif()
# glibc warns about _FORTIFY_SOURCE without optimisation, and -Werror makes that fatal.
if(NOT tovik_cflags MATCHES "_FORTIFY_SOURCE" AND tovik_cflags MATCHES "(^| )-O([1-9sg]|fast)?( |$)")
  string(APPEND tovik_add " -D_FORTIFY_SOURCE=2")
endif()
# Normal variables over the cache ones: every directory sees them, including those that
# replace their compile options (the simulator's preload and the bench stub turn fortify off
# again in their own options, which come later on the command line).
foreach(lang C CXX)
  string(APPEND CMAKE_${lang}_FLAGS "${tovik_add}")
endforeach()
if(NOT tovik_ldflags MATCHES "-z,?now")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " -Wl,-z,relro,-z,now")
  endforeach()
endif()
