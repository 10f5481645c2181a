# Every outside library, found once and offered as an imported target.
# Packages come from scripts/debian-packages.txt.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)

pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(icu REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(pcre2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(x264 REQUIRED IMPORTED_TARGET x264)
pkg_check_modules(x11 REQUIRED IMPORTED_TARGET x11 xext xrandr xtst xfixes xdamage xres)
# libX11 alone, for its key-name tables, which need no display.
pkg_check_modules(xlib REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(xcb REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-xfixes xcb-damage)
pkg_check_modules(turbojpeg REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(avahi REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(libsecret REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(gio REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(systemd REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(qrencode REQUIRED IMPORTED_TARGET libqrencode)

# libyuv and libxdo ship no pkg-config file.
find_library(LIBYUV_LIBRARY yuv REQUIRED)
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
add_library(velmora::yuv UNKNOWN IMPORTED)
set_target_properties(velmora::yuv PROPERTIES IMPORTED_LOCATION "${LIBYUV_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${LIBYUV_INCLUDE_DIR}")

find_library(LIBXDO_LIBRARY xdo REQUIRED)
find_path(LIBXDO_INCLUDE_DIR xdo.h REQUIRED)
add_library(velmora::xdo UNKNOWN IMPORTED)
set_target_properties(velmora::xdo PROPERTIES IMPORTED_LOCATION "${LIBXDO_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${LIBXDO_INCLUDE_DIR}")

if(VELMORA_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VELMORA_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
if(VELMORA_SHELL)
  find_package(Qt6 COMPONENTS Widgets DBus Test)
endif()
