# nlohmann/json for a cross build from Debian's host package. The headers are exposed through
# a folder of their own: adding all of /usr/include would put the host's C library in front
# of the target's.
set(_tavro_json_source /usr/include/nlohmann)
if(NOT EXISTS ${_tavro_json_source}/json.hpp)
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "${_tavro_json_source}/json.hpp not found (package nlohmann-json3-dev)")
  return()
endif()
set(_tavro_json_include ${CMAKE_BINARY_DIR}/nlohmann_json-include)
if(NOT EXISTS ${_tavro_json_include}/nlohmann)
  file(MAKE_DIRECTORY ${_tavro_json_include})
  file(CREATE_LINK ${_tavro_json_source} ${_tavro_json_include}/nlohmann SYMBOLIC)
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_tavro_json_include})
endif()
