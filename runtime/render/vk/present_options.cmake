# The presentation record shared by the port layer and the presenter; no
# graphics library needed.
add_library(velt_present_options STATIC ${CMAKE_CURRENT_LIST_DIR}/present_options.cpp)
target_include_directories(velt_present_options PUBLIC ${CMAKE_SOURCE_DIR})
