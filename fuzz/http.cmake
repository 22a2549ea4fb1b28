tvcr_fuzz(http_codec SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_codec.cpp DEPS tvcr::http)
