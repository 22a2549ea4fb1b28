tvcr_fuzz(forward_target SOURCES ${CMAKE_CURRENT_LIST_DIR}/forward_target.cpp DEPS tvcr::forward)
