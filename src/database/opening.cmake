list(APPEND AREA_SOURCES
  opening/nuvra_chat_port_registry.h opening/nuvra_chat_port_registry.cpp
  opening/nuvra_chat_encrypted_connection.h opening/nuvra_chat_encrypted_connection.cpp
  opening/nuvra_chat_encrypted_server.h opening/nuvra_chat_encrypted_server.cpp
  opening/nuvra_chat_cache_open.h opening/nuvra_chat_cache_open.cpp)
list(APPEND AREA_AREAS cipher)
