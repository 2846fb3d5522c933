find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# IDNA mapping of URL hosts as browsers map them (core/src/net/web_url.cpp)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
# The clipboard's reads on Wayland, beside GTK's own connection.
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
# XInput2 raw key events for the passive keyboard capture
pkg_check_modules(XI REQUIRED IMPORTED_TARGET xi x11)
# XTest for injecting a controlling peer's keys, buttons and motion
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
# EGL: whether the display's OpenGL draws in software (the web views' drawing policy)
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)
# uinput devices for injection where no X server takes XTest (the KVM's linuxUinput setting)
pkg_check_modules(EVDEV REQUIRED IMPORTED_TARGET libevdev)
# XFixes: the hidden cursor while the pointer is held for a controlled peer
pkg_check_modules(XFIXES REQUIRED IMPORTED_TARGET xfixes)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
pkg_check_modules(X11_XCB REQUIRED IMPORTED_TARGET x11-xcb)
# Screen capture: MIT-SHM pictures, DAMAGE changes, the XFIXES pointer image, RandR 1.5 monitors
pkg_check_modules(XSCREEN REQUIRED IMPORTED_TARGET x11 xext xdamage xfixes xrandr)
# The user's idle time for extensions (MIT-SCREEN-SAVER)
pkg_check_modules(XSS REQUIRED IMPORTED_TARGET xscrnsaver)
# PDF documents of extensions: poppler's core classes (libpoppler-private-dev), Debian 12's 22.12
pkg_check_modules(POPPLER REQUIRED IMPORTED_TARGET poppler=22.12.0)
# Extension background scripts: SpiderMonkey 102 (libmozjs-102-dev)
pkg_check_modules(MOZJS REQUIRED IMPORTED_TARGET mozjs-102)
# The screen tests change RandR monitors mid-capture.
pkg_check_modules(XCB_RANDR REQUIRED IMPORTED_TARGET xcb-randr)
pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# A 7z header is looked at, packed as its writers pack it, before the archive reader takes it.
pkg_check_modules(LIBLZMA REQUIRED IMPORTED_TARGET liblzma)
# The git client: libgit2 with its smart-transport interface.
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
# Secret store, vaults and QR reading: Argon2id, zbar and the picture decoders; QR encoding for tests.
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(ZBAR REQUIRED IMPORTED_TARGET zbar)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# SSH and SFTP
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(LIBMARIADB REQUIRED IMPORTED_TARGET libmariadb)
# Link audio: the Opus codec and the sound server's client library
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)

# BLAKE3: the reference C implementation as Debian ships it (librust-blake3-dev), built here. The
# SIMD back ends are compiled with their own flags and picked at run time by blake3_dispatch.c.
set(VELORN_BLAKE3_DIR /usr/share/cargo/registry/blake3-1.3.1/c CACHE PATH "BLAKE3 C sources")
if(NOT EXISTS ${VELORN_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found in ${VELORN_BLAKE3_DIR} (package librust-blake3-dev)")
endif()
add_library(blake3 STATIC
  ${VELORN_BLAKE3_DIR}/blake3.c ${VELORN_BLAKE3_DIR}/blake3_dispatch.c ${VELORN_BLAKE3_DIR}/blake3_portable.c
  ${VELORN_BLAKE3_DIR}/blake3_sse2.c ${VELORN_BLAKE3_DIR}/blake3_sse41.c ${VELORN_BLAKE3_DIR}/blake3_avx2.c
  ${VELORN_BLAKE3_DIR}/blake3_avx512.c)
set_source_files_properties(${VELORN_BLAKE3_DIR}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS -msse2)
set_source_files_properties(${VELORN_BLAKE3_DIR}/blake3_sse41.c PROPERTIES COMPILE_OPTIONS -msse4.1)
set_source_files_properties(${VELORN_BLAKE3_DIR}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS -mavx2)
set_source_files_properties(${VELORN_BLAKE3_DIR}/blake3_avx512.c PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
target_include_directories(blake3 PRIVATE ${VELORN_BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# hardware for extensions: HID (hidraw), USB, device listing, Bluetooth LE over D-Bus
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
find_package(sdbus-c++ 1.2 REQUIRED)
# their tests: device testbeds
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
