# Debian's hardening flags, as `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags`
# gives them on Debian 12: stack protector, format checks, full RELRO with
# immediate binding, position-independent executables, and _FORTIFY_SOURCE=2
# where the code is optimised (it needs -O1 or more) and no sanitizer replaces
# the C library's checks with its own.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
add_link_options(-Wl,-z,relro -Wl,-z,now)
if(NOT BRINDLE_SANITIZE AND NOT BRINDLE_FUZZ)
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
