# The RAW bridge client (core/thumb_cache/rawbridge_client) opens the bridge
# library with dlopen at run time; it never links it.
target_link_libraries(vornelic_core PRIVATE ${CMAKE_DL_LIBS})
