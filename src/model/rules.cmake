list(APPEND AREA_SOURCES
  nuvra_chat_chat_identity.h nuvra_chat_chat_identity.cpp
  nuvra_chat_chat_title.h nuvra_chat_chat_title.cpp
  nuvra_chat_message_media.h nuvra_chat_message_media.cpp
  nuvra_chat_dual_upload.h nuvra_chat_dual_upload.cpp
  nuvra_chat_sameness.h nuvra_chat_sameness.cpp)
