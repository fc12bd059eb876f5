# Vulkan context and the shared resource helpers (host buffers, attachment images,
# memory types, depth format). No window system: the window adds SDL on top.
find_package(Vulkan REQUIRED)
add_library(velt_vk STATIC
  ${CMAKE_CURRENT_LIST_DIR}/context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queue_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resources.cpp
)
target_include_directories(velt_vk PUBLIC ${CMAKE_SOURCE_DIR})
find_package(Threads REQUIRED)
target_link_libraries(velt_vk PUBLIC Vulkan::Vulkan Threads::Threads)
