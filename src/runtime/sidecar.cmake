list(APPEND AREA_SOURCES
  nuvra_chat_runtime_http.h nuvra_chat_runtime_http.cpp
  nuvra_chat_runtime_sse.h nuvra_chat_runtime_sse.cpp
  nuvra_chat_runtime_sse_reader.h nuvra_chat_runtime_sse_reader.cpp
  nuvra_chat_runtime_event_bus.h nuvra_chat_runtime_event_bus.cpp
  nuvra_chat_runtime_api.h nuvra_chat_runtime_auth_api.cpp nuvra_chat_runtime_data_api.cpp
  nuvra_chat_runtime_upload.h nuvra_chat_runtime_upload.cpp)
list(APPEND AREA_AREAS core model auth)
