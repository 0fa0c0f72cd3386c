# Stand-in for the platform's libvmkuser (its version call).
add_library(nuv_vmkuser STATIC ${CMAKE_CURRENT_LIST_DIR}/vmkuser.cpp)
