# The real-time clock register block at 0x710000.
add_library(velt_rtc STATIC ${CMAKE_CURRENT_LIST_DIR}/rtc.cpp)
target_include_directories(velt_rtc PUBLIC ${CMAKE_SOURCE_DIR})
