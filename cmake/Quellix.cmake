# Warnings for the project's own targets.
function(quellix_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    # C and C++ only: a target may have a resource script as well.
    set(languages $<COMPILE_LANGUAGE:C,CXX>)
    target_compile_options(${target} PRIVATE
                           "$<${languages}:-Wall;-Wextra;-Wconversion;-Wshadow>")
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # Clang's -Wconversion also takes in sign conversions, which GCC's
      # leaves out for C++: both compilers check the same conversions.
      target_compile_options(${target} PRIVATE $<${languages}:-Wno-sign-conversion>)
    endif()
    if(QUELLIX_WERROR)
      target_compile_options(${target} PRIVATE $<${languages}:-Werror>)
    endif()
  endif()
endfunction()

# quellix_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...]): one static
# library per concern. Headers are named from the project folder
# ("emsa/EMSASpectrum.hpp"); an installed library's from include/quellix,
# which holds its public headers alone.
function(quellix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                            $<INSTALL_INTERFACE:${QUELLIX_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  quellix_warnings(${name})
endfunction()
