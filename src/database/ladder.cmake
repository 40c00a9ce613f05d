list(APPEND AREA_SOURCES
  nuvra_chat_cache_upgrade.h nuvra_chat_cache_upgrade.cpp
  nuvra_chat_cache_repairs.h nuvra_chat_cache_repairs.cpp)
