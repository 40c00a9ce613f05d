list(APPEND AREA_SOURCES
  ai/nuvra_chat_cloud_ai_api.h ai/nuvra_chat_cloud_ai_api.cpp ai/nuvra_chat_ai_neutral_text.cpp
  ai/nuvra_chat_ai_usage_sync.h ai/nuvra_chat_ai_usage_sync.cpp
  ai/nuvra_chat_stoppable_ai_api.h ai/nuvra_chat_stoppable_ai_api.cpp)
list(APPEND AREA_AREAS config)
