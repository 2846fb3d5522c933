# The order in which an executable's shared libraries are loaded. Every symbol is bound at load (-z now),
# and each lookup walks the loaded objects from the executable in load order until one defines the
# symbol: a library late in that order that binds thousands of symbols of its own walked past nearly
# all the others for each. A process of the application spent nine tenths of its start in those walks
# (513 million instructions, 100 000 bindings over 272 libraries; the speech voice WebKit loads binds
# 31 000 of its own symbols from the 250th place), a test process with the application two thirds of
# its first case.
# The libraries most bindings go to are loaded first here, most first: the application starts with
# 229 million, a test process with the application and the WebRTC engine with 139 instead of 200.
#
# Each list holds only libraries that every executable it is given to loads already (through the
# libraries it links), so that it adds none; they are named by soname, and one this machine does not
# have is left out. Which definition a symbol binds to stays as it was: the libraries that define
# symbols of the C library's (the maths library: frexp, ldexp, ...; the script engine: getenv, setenv,
# abort, ...) come before it, as they did; the logging library stays after the PDF library in the test
# executables (both define one of the standard library's templates, and not every one loads the PDF
# library). To check a change: `LD_DEBUG=bindings` of each executable gives the same bindings before
# and after it, and `ldd` the same libraries.

# The test executables of the core's modules (the core library, its TLS, HTTP and image libraries).
set(VELORN_LOAD_FIRST_CORE libm.so.6 libc.so.6 libcrypto.so.3 libsqlite3.so.0 libspdlog.so.1.10 libnettle.so.8
  libgnutls.so.30 libdbus-1.so.3 libunistring.so.2 libX11.so.6 libldap-2.5.so.0 libssl.so.3 libhogweed.so.6
  libsystemd.so.0 libpng16.so.16 libstb.so.0 libjpeg.so.62 libsodium.so.23 liblber-2.5.so.0 libgssapi_krb5.so.2
  libgmp.so.10 libzstd.so.1 libssh2.so.1 libzbar.so.0 libz.so.1 liblzma.so.5 libxcb.so.1 libp11-kit.so.0
  libcurl.so.4)
# Test executables with the application's libraries (GTK without WebKit, the script engine, sound, ...).
set(VELORN_LOAD_FIRST_APP libmozjs-102.so.0 libm.so.6 libc.so.6 libcrypto.so.3 libepoxy.so.0 libglib-2.0.so.0
  libsqlite3.so.0 libgobject-2.0.so.0 libgio-2.0.so.0 libnettle.so.8 libgnutls.so.30
  libdbus-1.so.3 libunistring.so.2 libgdk-3.so.0 libX11.so.6 libcairo.so.2 libpango-1.0.so.0 libldap-2.5.so.0
  libarchive.so.13 libssl.so.3 libharfbuzz.so.0 libpulse.so.0 libsecret-1.so.0 libatk-1.0.so.0 libhogweed.so.6
  libpng16.so.16 libmount.so.1 libsystemd.so.0 libstb.so.0 libxml2.so.2 libsdbus-c++.so.1 libjpeg.so.62
  libfreetype.so.6 libatspi.so.0 libsodium.so.23 libFLAC.so.12 libgssapi_krb5.so.2 libgtk-3.so.0
  liblber-2.5.so.0 libgmp.so.10 libzstd.so.1 libicuuc.so.72 libssh2.so.1 libpixman-1.so.0
  libatk-bridge-2.0.so.0 libz.so.1 libzbar.so.0 libfontconfig.so.1 libselinux.so.1 libxcb.so.1 liblzma.so.5
  libvorbis.so.0 libgdk_pixbuf-2.0.so.0 libwayland-client.so.0 libblkid.so.1 libavahi-common.so.3
  libp11-kit.so.0 libcurl.so.4 libmd.so.0)
# The application itself (WebKit, its JavaScript engine and media, the PDF library, ...).
set(VELORN_LOAD_FIRST_DESKTOP libflite_cmu_time_awb.so.1 libmozjs-102.so.0 libm.so.6 libc.so.6
  libjavascriptcoregtk-4.1.so.0 libcrypto.so.3 libglib-2.0.so.0 libepoxy.so.0 libpoppler.so.126 libgio-2.0.so.0
  libgobject-2.0.so.0 libsqlite3.so.0 libwebkit2gtk-4.1.so.0 libspdlog.so.1.10 libgtk-3.so.0 libicuuc.so.72
  libmbedcrypto.so.7 libflite.so.1 libcairo.so.2 libnettle.so.8 libpango-1.0.so.0 libgnutls.so.30
  libasound.so.2 libdbus-1.so.3 libgit2.so.1.5 libgdk-3.so.0 libgstreamer-1.0.so.0 libnss3.so libcodec2.so.1.0
  libX11.so.6 libunistring.so.2 libsoup-3.0.so.0 libxml2.so.2 libLerc.so.4 libnssutil3.so libssl.so.3
  libldap-2.5.so.0 libharfbuzz.so.0 libarchive.so.13 libflite_cmu_us_rms.so.1 libflite_cmu_us_slt.so.1
  libflite_cmu_us_awb.so.1 libpng16.so.16)

# Sets `out` to the link items that load the libraries of the list `list` (those found) first: given
# to target_link_libraries ahead of everything the loaded order depends on.
function(velorn_load_first out list)
  # One item: CMake drops a repeated flag, and the WebRTC library's link interface has the same state
  # pushes and pops of its own.
  set(item "")
  foreach(soname ${${list}})
    string(MAKE_C_IDENTIFIER "${soname}" id)
    find_library(VELORN_LOAD_LIB_${id} NAMES ${soname})
    if(VELORN_LOAD_LIB_${id})
      string(APPEND item ",-l:${soname}")
    endif()
  endforeach()
  if(item)
    set(item "-Wl,--push-state,--no-as-needed${item},--pop-state")
  endif()
  set(${out} ${item} PARENT_SCOPE)
endfunction()
