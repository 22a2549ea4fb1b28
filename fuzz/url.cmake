tvcr_fuzz(url_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_parse.cpp DEPS tvcr::url)
