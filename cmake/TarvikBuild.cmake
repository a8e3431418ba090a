# Build-time settings that change how fast the tree builds, not what it does:
# the linker, the precompiled headers and the unity builds.

# lld (Debian's lld) or gold link the test programs much faster than bfd.
# The Windows cross build keeps mingw-w64's own linker.
include(CheckLinkerFlag)
if(NOT WIN32)
  check_linker_flag(CXX -fuse-ld=lld TARVIK_HAVE_LLD)
  if(TARVIK_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  else()
    check_linker_flag(CXX -fuse-ld=gold TARVIK_HAVE_GOLD)
    if(TARVIK_HAVE_GOLD)
      add_link_options(-fuse-ld=gold)
    endif()
  endif()
endif()

option(TARVIK_PCH "Precompile the Qt, standard library and GoogleTest headers" ON)
option(TARVIK_UNITY "Unity builds of the libraries and test programs" ON)
set(TARVIK_PCH_DIR ${CMAKE_CURRENT_LIST_DIR}/pch)

# tarvik_pch(target Core|Widgets|Tests): precompiles that header set for the
# target. tarvik_pch_reuse(target donor): uses the donor's precompiled header
# (the two must be compiled with the same flags: both libraries or both
# executables, the same language options).
function(tarvik_pch target set)
  if(TARVIK_PCH)
    target_precompile_headers(${target} PRIVATE ${TARVIK_PCH_DIR}/${set}.h)
  endif()
endfunction()

function(tarvik_pch_reuse target donor)
  if(TARVIK_PCH)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()

# tarvik_unity(target [BATCH n]): compiles a library's sources in batches of
# n files (default 8), so the headers are parsed once per batch while two
# cores still have batches to share. A file with a file-local debug printer
# of its own (`const DebugPrinting debug_print`, one per file by design)
# compiles on its own. The test programs are not unity-built: their fixtures
# live in anonymous namespaces, which a unity source would turn into
# -Wsubobject-linkage errors, and with the precompiled header each test file
# costs little beyond its own code.
function(tarvik_unity target)
  cmake_parse_arguments(U "" "BATCH" "" ${ARGN})
  if(NOT U_BATCH)
    set(U_BATCH 8)
  endif()
  if(NOT TARVIK_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${U_BATCH})
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  foreach(_s IN LISTS _sources)
    if(_s MATCHES "\\.cpp$")
      if(NOT IS_ABSOLUTE ${_s})
        set(_s ${_dir}/${_s})
      endif()
      file(STRINGS ${_s} _own_printer REGEX "^const DebugPrinting debug_print")
      if(_own_printer)
        set_source_files_properties(${_s} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()
