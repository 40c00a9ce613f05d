list(APPEND AREA_SOURCES
  opening/nuvra_chat_cache_key.h opening/nuvra_chat_cache_key.cpp
  opening/nuvra_chat_native_secrets_client.h opening/nuvra_chat_native_secrets_client.cpp
  opening/nuvra_chat_cache_master_key.h opening/nuvra_chat_cache_master_key.cpp)
