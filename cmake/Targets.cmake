# mv_library(<name> [DEPS <targets...>] [PCH <headers...>])
# One static library per source folder: every .cpp of the calling folder (not below it).
# The library is named mv_<name>; its headers are included as "<folder>/<File>.h" from the
# source root.
function(mv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(mv_${name} STATIC ${sources})
  target_include_directories(mv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(mv_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(ARG_PCH)
    target_precompile_headers(mv_${name} PRIVATE ${ARG_PCH})
  endif()
  set_property(GLOBAL APPEND PROPERTY MV_ALL_LIBS mv_${name})
endfunction()

# Standard and library headers that are heavy and stable: precompiled per library.
set(MV_PCH_STD <string> <string_view> <vector> <map> <unordered_map> <memory> <mutex>
               <shared_mutex> <functional> <optional> <cstdint>)
set(MV_PCH_LOG ${MV_PCH_STD} <spdlog/spdlog.h>)
set(MV_PCH_JSON ${MV_PCH_LOG} <nlohmann/json.hpp>)
