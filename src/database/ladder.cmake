list(APPEND AREA_SOURCES
  cache/nuvra_chat_cache_upgrade.h cache/nuvra_chat_cache_upgrade.cpp
  cache/nuvra_chat_cache_repairs.h cache/nuvra_chat_cache_repairs.cpp)
