# The version of Debian's nlohmann-json3-dev, read from its own version file.
include(/usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake OPTIONAL RESULT_VARIABLE _tavro_json_version)
if(NOT _tavro_json_version)
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
endif()
