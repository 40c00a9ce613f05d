list(APPEND AREA_SOURCES
  nuvra_chat_cache_sync_engine.h nuvra_chat_cache_sync_engine.cpp
  nuvra_chat_cache_sync_events.cpp nuvra_chat_cache_sync_log.h
  nuvra_chat_cache_sync_payloads.h nuvra_chat_cache_sync_payloads.cpp
  nuvra_chat_cache_sync_writer.h nuvra_chat_cache_sync_writer.cpp)
list(APPEND AREA_AREAS auth database runtime)
