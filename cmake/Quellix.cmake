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

# The include root the libraries give their users in the build tree: a
# link to each library's folder, and nothing of the project's other folders
# (tests, tools, ...), as include/quellix holds its public headers alone once
# installed. Headers are named from there ("emsa/EMSASpectrum.hpp").
set(QUELLIX_BUILD_INCLUDEDIR ${PROJECT_BINARY_DIR}/include)

function(quellix_include_folder folder)
  set(link ${QUELLIX_BUILD_INCLUDEDIR}/${folder})
  if(NOT IS_SYMLINK ${link} AND NOT EXISTS ${link})
    file(MAKE_DIRECTORY ${QUELLIX_BUILD_INCLUDEDIR})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${link} SYMBOLIC)
  endif()
endfunction()

# quellix_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...]): one static
# library per concern, its folder in the include root.
function(quellix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" folder "${folder}")
  quellix_include_folder(${folder})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${QUELLIX_BUILD_INCLUDEDIR}>
                                            $<INSTALL_INTERFACE:${QUELLIX_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  quellix_warnings(${name})
endfunction()

# quellix_install(TARGET EXPORT_NAME [HEADERS file-or-folder ...] [EXCLUDE name ...]):
# the library as Quellix::<EXPORT_NAME> of the package, with the headers its
# users include (a folder: every header in it but those EXCLUDE names,
# keeping sub-folders).
function(quellix_install target export_name)
  cmake_parse_arguments(ARG "" "" "HEADERS;EXCLUDE" ${ARGN})
  set(excluded)
  foreach(name IN LISTS ARG_EXCLUDE)
    list(APPEND excluded PATTERN ${name} EXCLUDE)
  endforeach()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  add_library(Quellix::${export_name} ALIAS ${target})
  install(TARGETS ${target} EXPORT QuellixTargets COMPONENT development
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  foreach(header IN LISTS ARG_HEADERS)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      install(DIRECTORY ${header}/ DESTINATION ${QUELLIX_INSTALL_INCLUDEDIR}/${relative}
              COMPONENT development FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h" ${excluded})
    else()
      get_filename_component(folder ${relative} DIRECTORY)
      install(FILES ${header} DESTINATION ${QUELLIX_INSTALL_INCLUDEDIR}/${folder}
              COMPONENT development)
    endif()
  endforeach()
endfunction()
