# The platform's libvmkuser (its version call, which the host description
# asks). The host build links the platform's own library, found on the
# platform's library path or named with -DNUV_VMKUSER_LIBRARY=PATH; every
# other build links the stand-in, platform/vmkuser.cpp.
if(KZO_DRIVER STREQUAL "esxi")
    find_library(NUV_VMKUSER_LIBRARY vmkuser)
    add_library(nuv_vmkuser INTERFACE)
    if(NUV_VMKUSER_LIBRARY)
        target_link_libraries(nuv_vmkuser INTERFACE ${NUV_VMKUSER_LIBRARY})
    else()
        message(STATUS "libvmkuser not found: programs that call the host description "
                       "will not link (the daemons and nuvctl do not call it)")
    endif()
else()
    add_library(nuv_vmkuser STATIC ${CMAKE_CURRENT_LIST_DIR}/vmkuser.cpp)
endif()
