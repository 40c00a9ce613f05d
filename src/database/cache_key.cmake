list(APPEND AREA_SOURCES
  nuvra_chat_cache_key.h nuvra_chat_cache_key.cpp
  nuvra_chat_native_secrets_client.h nuvra_chat_native_secrets_client.cpp
  nuvra_chat_cache_master_key.h nuvra_chat_cache_master_key.cpp)
