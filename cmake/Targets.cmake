# Standard and library headers that are heavy and stable. One precompiled header serves every
# library (a compiled header is tens of megabytes; one per library filled small CI disks);
# a library whose sources all include something heavier (the front end and Boost.Beast) asks
# for its own with PCH.
set(MV_PCH_STD <string> <string_view> <vector> <map> <unordered_map> <memory> <mutex>
               <shared_mutex> <functional> <optional> <cstdint>)
set(MV_PCH_LOG ${MV_PCH_STD} <spdlog/spdlog.h>)
set(MV_PCH_JSON ${MV_PCH_LOG} <nlohmann/json.hpp>)

# Every library compiles with the same definitions as the shared header, or the compiler
# would refuse the header and parse everything again.
add_library(mv_pch_flags INTERFACE)
target_link_libraries(mv_pch_flags INTERFACE spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json
                                             Threads::Threads)
# libnice's flags carry -pthread (it defines _REENTRANT); every library gets it.
target_compile_options(mv_pch_flags INTERFACE -pthread)
# Generated headers ("common/Version.h") are included like sources, from the build tree.
configure_file(${PROJECT_SOURCE_DIR}/common/Version.h.in ${CMAKE_BINARY_DIR}/generated/common/Version.h
               @ONLY)
target_include_directories(mv_pch_flags INTERFACE ${CMAKE_BINARY_DIR}/generated)
file(WRITE ${CMAKE_BINARY_DIR}/mv_pch.cpp "// holds the shared precompiled header\n")
add_library(mv_pch STATIC ${CMAKE_BINARY_DIR}/mv_pch.cpp)
target_include_directories(mv_pch PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(mv_pch PUBLIC mv_pch_flags)
target_precompile_headers(mv_pch PRIVATE ${MV_PCH_JSON})

# mv_library(<name> [DEPS <targets...>] [PRIVATE <targets...>] [PCH <headers...>])
# One static library per source folder: every .cpp of the calling folder (not below it).
# The library is named mv_<name>; its headers are included as "<folder>/<File>.h" from the
# source root. DEPS are what its headers need too (passed on to its users), PRIVATE what only
# its sources need (linked, but their headers and flags stay inside). Without PCH the library
# uses the shared precompiled header.
function(mv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE;PCH" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(mv_${name} STATIC ${sources})
  target_include_directories(mv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(mv_${name} PUBLIC ${ARG_DEPS} mv_pch_flags)
  if(ARG_PRIVATE)
    target_link_libraries(mv_${name} PRIVATE ${ARG_PRIVATE})
  endif()
  if(ARG_PCH)
    target_precompile_headers(mv_${name} PRIVATE ${ARG_PCH})
  else()
    target_precompile_headers(mv_${name} REUSE_FROM mv_pch)
  endif()
  set_property(GLOBAL APPEND PROPERTY MV_ALL_LIBS mv_${name})
endfunction()


# mv_area(<library>)
# An area folder whose sources belong to a library of the folder above it: every .cpp of the
# calling folder is added to mv_<library>.
function(mv_area library)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    target_sources(mv_${library} PRIVATE ${sources})
  endif()
endfunction()

# Fails the configuration when a folder holding sources has no CMakeLists.txt: its files would
# silently stay out of the build.
function(mv_check_source_folders)
  file(GLOB_RECURSE sources RELATIVE ${PROJECT_SOURCE_DIR}
       ${PROJECT_SOURCE_DIR}/*.cpp ${PROJECT_SOURCE_DIR}/*.h)
  set(missing "")
  foreach(src IN LISTS sources)
    if(src MATCHES "^(build[^/]*|tests|bench|\\.git|var|cmake)/")
      continue()
    endif()
    get_filename_component(dir ${src} DIRECTORY)
    if(dir AND NOT EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      list(APPEND missing ${dir})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES missing)
  if(missing)
    message(FATAL_ERROR "source folders without CMakeLists.txt: ${missing}")
  endif()
endfunction()
