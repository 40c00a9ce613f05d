list(APPEND AREA_SOURCES
  nuvra_chat_port_registry.h nuvra_chat_port_registry.cpp
  nuvra_chat_encrypted_connection.h nuvra_chat_encrypted_connection.cpp
  nuvra_chat_encrypted_server.h nuvra_chat_encrypted_server.cpp
  nuvra_chat_cache_open.h nuvra_chat_cache_open.cpp)
list(APPEND AREA_AREAS cipher)
