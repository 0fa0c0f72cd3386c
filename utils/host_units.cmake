# The library units that neither daemon calls: SMBIOS table reader, host
# description, entity-MIB registration file, installed-software inventory.
set(NUV_ENT_MIB_COMMUNITY "korvel" CACHE STRING
    "read community announced for the BMC's agent in the entity-MIB file")

target_sources(nuv_utils PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/smbios.cpp
    ${CMAKE_CURRENT_LIST_DIR}/smbios_records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/smbios_dump.cpp
    ${CMAKE_CURRENT_LIST_DIR}/smbios_lookup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host_info.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ent_mib.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sw_inventory.cpp
)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/ent_mib.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS "NUV_ENT_MIB_COMMUNITY=\"${NUV_ENT_MIB_COMMUNITY}\"")
# The host description asks the platform's version call.
target_link_libraries(nuv_utils INTERFACE nuv_vmkuser)
