# nlohmann-json for the cross build. The library is headers only, so the
# build machine's copy serves the target too; it is reached through a folder
# that holds it alone, since the build machine's /usr/include would shadow
# the target's C library headers.
set(QUELLIX_JSON_HEADERS /usr/include/nlohmann)
if(NOT EXISTS ${QUELLIX_JSON_HEADERS}/json.hpp)
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "${QUELLIX_JSON_HEADERS}/json.hpp is missing (nlohmann-json3-dev)")
  return()
endif()
set(QUELLIX_JSON_INCLUDE ${CMAKE_BINARY_DIR}/cross-include)
if(NOT EXISTS ${QUELLIX_JSON_INCLUDE}/nlohmann)
  file(MAKE_DIRECTORY ${QUELLIX_JSON_INCLUDE})
  file(CREATE_LINK ${QUELLIX_JSON_HEADERS} ${QUELLIX_JSON_INCLUDE}/nlohmann SYMBOLIC)
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${QUELLIX_JSON_INCLUDE})
endif()
set(nlohmann_json_FOUND TRUE)
