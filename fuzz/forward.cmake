tvcr_fuzz(forward_target SOURCES ${CMAKE_CURRENT_LIST_DIR}/forward_target.cpp DEPS tvcr::forward)
tvcr_fuzz(response_parser SOURCES ${CMAKE_CURRENT_LIST_DIR}/response_parser.cpp DEPS tvcr::forward)
tvcr_fuzz(h2_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/h2_session.cpp DEPS tvcr::forward)
