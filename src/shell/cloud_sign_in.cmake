list(APPEND AREA_SOURCES
  nuvra_chat_shell/nuvra_chat_cloud_sign_in_buttons.h nuvra_chat_shell/nuvra_chat_cloud_sign_in_buttons.cpp)
list(APPEND AREA_AREAS auth)
