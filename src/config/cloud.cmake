# The hosted backend: build-time settings, the client and its keychain-held session.
set(NUVRA_CHAT_BACKEND_URL "" CACHE STRING "Address of the hosted backend project (empty: no cloud features)")
set(NUVRA_CHAT_BACKEND_PUBLISHABLE_KEY "" CACHE STRING "Publishable key of the hosted backend project")
set(NUVRA_CHAT_AI_DEFAULT_MODEL "" CACHE STRING "Model name for every AI task but table (empty: the built-in default)")
set(NUVRA_CHAT_AI_TABLE_MODEL "" CACHE STRING "Model name for the table task (empty: the built-in default)")
set(NUVRA_CHAT_AI_MODEL "" CACHE STRING "Model name for every AI task when the two above are empty")

list(APPEND AREA_SOURCES
  nuvra_chat_cloud_config.h nuvra_chat_cloud_config.cpp
  nuvra_chat_backend_session.h nuvra_chat_backend_session.cpp
  nuvra_chat_backend_client.h nuvra_chat_backend_client.cpp nuvra_chat_backend_http.cpp)
list(APPEND AREA_LIBS qt6keychain)
# Only the one file that reads them is rebuilt when a setting changes.
set_source_files_properties(nuvra_chat_cloud_config.cpp PROPERTIES COMPILE_DEFINITIONS
  "NUVRA_CHAT_BACKEND_URL=\"${NUVRA_CHAT_BACKEND_URL}\";NUVRA_CHAT_BACKEND_PUBLISHABLE_KEY=\"${NUVRA_CHAT_BACKEND_PUBLISHABLE_KEY}\";NUVRA_CHAT_AI_DEFAULT_MODEL=\"${NUVRA_CHAT_AI_DEFAULT_MODEL}\";NUVRA_CHAT_AI_TABLE_MODEL=\"${NUVRA_CHAT_AI_TABLE_MODEL}\";NUVRA_CHAT_AI_MODEL=\"${NUVRA_CHAT_AI_MODEL}\"")
