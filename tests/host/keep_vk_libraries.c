/* Preloaded into a sanitizer-built program by the windowed tests: keeps the
   Vulkan driver and the validation layer mapped after the Vulkan loader closes
   them, so that the leak checker can name (and suppress) what they keep until
   the process ends. Loaded privately: nothing they export stands in for the
   loader's own entry points. */
#include <dlfcn.h>

__attribute__((constructor)) static void keep_vk_libraries(void) {
  static const char* const libraries[] = {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"};
  for (unsigned i = 0; i < sizeof libraries / sizeof libraries[0]; ++i)
    dlopen(libraries[i], RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}
