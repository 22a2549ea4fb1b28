tvcr_fuzz(log_filter SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_filter.cpp DEPS tvcr::log)
tvcr_fuzz(parse_int SOURCES ${CMAKE_CURRENT_LIST_DIR}/parse_int.cpp DEPS tvcr::settings)
