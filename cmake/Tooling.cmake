# ccache and mold when present: both only speed the build up.
# VELORN_COMPILER_LAUNCHER (environment) replaces ccache: scripts/build-cost times each unit with it.
# VELORN_CCACHE=OFF (CI) builds without it: a build that starts from nothing only pays for a miss (the
# preprocessor run for the hash and the store, about a tenth more CPU a unit).
option(VELORN_CCACHE "Compile through ccache when it is installed" ON)
find_program(CCACHE_PROGRAM ccache)
if(DEFINED ENV{VELORN_COMPILER_LAUNCHER})
  set(CMAKE_C_COMPILER_LAUNCHER $ENV{VELORN_COMPILER_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER $ENV{VELORN_COMPILER_LAUNCHER})
elseif(VELORN_CCACHE AND CCACHE_PROGRAM)
  # precompiled headers need the sloppiness; base dir and no-hash-dir let clones in other folders
  # share the cache
  set(_ccache ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()
