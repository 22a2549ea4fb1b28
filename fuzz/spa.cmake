tvcr_fuzz(spa_path SOURCES ${CMAKE_CURRENT_LIST_DIR}/spa_path.cpp DEPS tvcr::spa)
tvcr_fuzz(spa_range SOURCES ${CMAKE_CURRENT_LIST_DIR}/spa_range.cpp DEPS tvcr::spa)
tvcr_fuzz(spa_service SOURCES ${CMAKE_CURRENT_LIST_DIR}/spa_service.cpp DEPS tvcr::spa)
tvcr_fuzz(spa_accept_encoding SOURCES ${CMAKE_CURRENT_LIST_DIR}/spa_accept_encoding.cpp DEPS tvcr::spa)
