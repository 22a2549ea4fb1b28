tvcr_fuzz(rebrand_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/rebrand_text.cpp DEPS tvcr::rebrand)
tvcr_fuzz(rebrand_quote SOURCES ${CMAKE_CURRENT_LIST_DIR}/rebrand_quote.cpp DEPS tvcr::rebrand)
