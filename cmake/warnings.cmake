# Strict warnings for the project's own targets; dependency headers come in as SYSTEM.
set(ZR_WARNINGS
    -Wall -Wextra -Werror -Wshadow
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual -Wold-style-cast>
    # GCC 12 reports std::string copies as overlapping at -O2 (GCC bug 105329).
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)

function(zr_warnings target)
  target_compile_options(${target} PRIVATE ${ZR_WARNINGS})
endfunction()

# zr_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A component's static library, with src/ on the include path.
function(zr_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  zr_warnings(${name})
endfunction()
