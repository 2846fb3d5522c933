# A library made of every source under the given folders. New files join without editing a list.
# EXCLUDE: a regular expression of paths left out (sources of other libraries under the same folder).
# Its C++ sources are compiled as unity batches (see velorn_unity below).
function(velorn_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DIRS" ${ARGN})
  set(sources)
  foreach(dir ${ARG_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND sources ${found})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  velorn_warnings(${name})
  velorn_unity(${name})
endfunction()

# Unity batches: the sources of one folder are compiled together, so the headers they share are
# parsed and their templates instantiated once. A batch holds about VELORN_UNITY_BYTES of source: a
# folder is split into batches even in size. A folder with less than half of that joins the other
# small folders beside it (same parent folder) in batches of their own, so a file added to a folder
# regroups that folder's batches (or its small neighbours') and no other. In a batch, file-local names
# share one translation unit: two files of a folder (or of small sibling folders) that define the same
# name in an anonymous namespace of the same namespace fail to build with a redefinition error. Give
# such names a file-specific name, or put the file on VELORN_UNITY_SKIP. Each file's logger `k_log`
# needs nothing: the batch renames it per file (below).
# -DVELORN_UNITY=OFF builds every file on its own.
option(VELORN_UNITY "Compile library sources in unity batches" ON)
set(VELORN_UNITY_BYTES 64000 CACHE STRING "Bytes of source in one unity batch")
# Groups whose code costs more than its bytes say take batches of at most VELORN_UNITY_MAX_BYTES_<group>
# (the folder's path as an identifier, or <parent>_small for the pool of a parent's small folders):
# in larger batches their heaviest unit would pass about 12 s of CPU here (a CI machine building many
# units at once took up to three times as long, and 30 s is its limit).
set(VELORN_UNITY_MAX_BYTES_app_src_small 40000)
set(VELORN_UNITY_MAX_BYTES_app_src_programs_small 40000)
set(VELORN_UNITY_MAX_BYTES_app_src_secure_small 40000)
set(VELORN_UNITY_MAX_BYTES_app_src_transfer_small 40000)
set(VELORN_UNITY_MAX_BYTES_app_src_kvm 72000)
set(VELORN_UNITY_MAX_BYTES_core_src_small 96000)
set(VELORN_UNITY_MAX_BYTES_app_src_link_media_view 64000)
# Files compiled on their own: heavy enough alone (more would pass the 30 s per unit budget). The relay
# and Redis connection files spend their time generating coroutine code, not parsing headers: a batch of
# them gains little.
set(VELORN_UNITY_SKIP
  # The JSON types' code for every unit that declares it extern (core/src/base/json_instances.hpp):
  # each instantiates all of one type's members.
  core/src/base/json_instances.cpp
  core/src/base/ordered_json_instances.cpp
  # Asio's compiled parts: their own objects, so that the linker takes them only where nothing else
  # defines them (a test executable compiles its own SSL part).
  core/src/ctx/asio_impl.cpp
  core/src/net/asio_ssl_impl.cpp
  core/src/redis/client.cpp
  core/src/redis/connection_open.cpp
  core/src/link/signal/relay_connect.cpp
  core/src/link/signal/relay_loop.cpp
  core/src/link/signal/relay_read.cpp
  core/src/link/signal/relay_start.cpp
  core/src/link/signal/relay_write.cpp
  app/src/ext/realtime/hub/socket_open.cpp
  app/src/ext/realtime/hub/socket_io.cpp
  app/src/ext/realtime/hub/conn.cpp
  app/src/db/commands.cpp
  app/src/git/commands.cpp
  app/src/sync/commands.cpp
  app/src/secure/area/file_commands.cpp
  app/src/link/media/scenes/apply.cpp
  app/src/link/media/scenes/commands.cpp
  # Beast's WebSocket and HTTP operations, one stream type each.
  core/src/share/live/view/gateway.cpp
  core/src/share/live/view/ws_bridge.cpp
  core/src/share/live/ws/forward_plain.cpp
  core/src/share/live/ws/forward_tls.cpp
  core/src/share/live/ws/forward_tls_relay.cpp)
# Files batched apart from the rest of their folder, as <name>=<regular expression of paths>: they form a
# group of their own (the folder's identifier and _<name>). None at present. The shell's engine side (its
# GTK and WebKit code, and the IPC messages and body streams built on WebKit's types) is a folder of its
# own, shell/src/gtk/, so its batches never hold the shell's plain parts (file-system scope, deep links,
# autostart, store files, call trace, IPC types): the application's features use the plain parts alone,
# and a batch holding both made every executable of the application's code, each of its tests among
# them, link and load WebKit.
set(VELORN_UNITY_APART "")
function(velorn_unity target)
  if(NOT VELORN_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(dirs)
  foreach(src ${sources})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(NOT src MATCHES "\\.cpp$" OR rel IN_LIST VELORN_UNITY_SKIP)
      continue()
    endif()
    get_filename_component(dir ${rel} DIRECTORY)
    string(MAKE_C_IDENTIFIER ${dir} key)
    foreach(apart ${VELORN_UNITY_APART})
      string(FIND "${apart}" "=" at)
      string(SUBSTRING "${apart}" 0 ${at} apart_name)
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${apart}" ${at} -1 apart_paths)
      if(rel MATCHES "${apart_paths}")
        string(APPEND key "_${apart_name}")
        break()
      endif()
    endforeach()
    file(SIZE ${src} size)
    if(NOT DEFINED _bytes_${key})
      set(_bytes_${key} 0)
    endif()
    list(APPEND _unity_${key} ${src})
    math(EXPR _bytes_${key} "${_bytes_${key}} + ${size}")
    set(_size_${src} ${size})
    set(_dir_${key} ${dir})
    list(APPEND dirs ${key})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  # Small folders pool with their small siblings.
  math(EXPR small "${VELORN_UNITY_BYTES} / 2")
  set(groups)
  foreach(key ${dirs})
    set(group ${key})
    if(_bytes_${key} LESS small)
      get_filename_component(parent ${_dir_${key}} DIRECTORY)
      string(MAKE_C_IDENTIFIER "${parent}_small" group)
    endif()
    if(NOT DEFINED _gbytes_${group})
      set(_gbytes_${group} 0)
    endif()
    list(APPEND _group_${group} ${_unity_${key}})
    math(EXPR _gbytes_${group} "${_gbytes_${group}} + ${_bytes_${key}}")
    list(APPEND groups ${group})
  endforeach()
  list(REMOVE_DUPLICATES groups)
  foreach(group ${groups})
    # Batches even in bytes: each file goes to the batch its middle byte falls in.
    set(bytes ${VELORN_UNITY_BYTES})
    if(DEFINED VELORN_UNITY_MAX_BYTES_${group} AND VELORN_UNITY_MAX_BYTES_${group} LESS bytes)
      set(bytes ${VELORN_UNITY_MAX_BYTES_${group}})
    endif()
    math(EXPR batches "(${_gbytes_${group}} + ${bytes} - 1) / ${bytes}")
    set(before 0)
    foreach(src ${_group_${group}})
      math(EXPR batch "(${before} + ${_size_${src}} / 2) * ${batches} / ${_gbytes_${group}}")
      set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${group}_${batch})
      math(EXPR before "${before} + ${_size_${src}}")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP
    UNITY_BUILD_UNIQUE_ID VELORN_UNITY_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE [[
#ifndef VELORN_UNITY_NAME
#define VELORN_UNITY_NAME_(a, b) a##_##b
#define VELORN_UNITY_NAME(a, b) VELORN_UNITY_NAME_(a, b)
#endif
#define k_log VELORN_UNITY_NAME(k_log, VELORN_UNITY_ID)]]
    UNITY_BUILD_CODE_AFTER_INCLUDE "#undef k_log")
  # g++ 12 in a batch: it takes the included sources for headers and warns that a coroutine frame or
  # class holding a file-local type has no linkage (the warning is for headers), and with more code in
  # view it inlines further into coroutine frames and reports their delete as mismatched (the false
  # positive that coroutine files silence with a pragma, which in a batch would leak to the next file)
  # and reports values in std::expected and std::variant as maybe uninitialised (as in test code).
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage -Wno-mismatched-new-delete
    -Wno-maybe-uninitialized)
endfunction()

# One precompiled header per library of what most of its files include: the standard library, JSON
# (its types' code declared extern: core/src/base/json_instances.hpp), fmt and Asio's coroutine
# machinery. <utility> first: it stands in for the `-include utility` of other
# targets (see the top CMakeLists.txt), which would keep g++ from using the image. g++ checks the image
# against each unit's flags and macros (-Winvalid-pch, an error under warnings as errors).
# Only with unity batches (CI): a -DVELORN_UNITY=OFF build keeps each file's own includes checked, and
# its compiler cache hits across build folders (an image holds its folder's paths).
set(VELORN_LIB_PCH <utility> <algorithm> <array> <atomic> <chrono> <cstdint> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <vector> <nlohmann/json.hpp>
  <fmt/format.h> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> [["core/src/base/json_instances.hpp"]])
# velorn_pch(target REUSE_FROM other) uses the image of another library built with the same flags and
# macros instead of building one more.
function(velorn_pch target)
  cmake_parse_arguments(ARG "" "REUSE_FROM" "" ${ARGN})
  if(NOT VELORN_UNITY)
    return()
  endif()
  if(ARG_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE_FROM})
  else()
    target_precompile_headers(${target} PRIVATE ${VELORN_LIB_PCH})
  endif()
  set_target_properties(${target} PROPERTIES VELORN_PCH ON)
endfunction()
