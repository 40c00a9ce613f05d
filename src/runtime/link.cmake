# The WhatsApp link controller over the account API.
list(APPEND AREA_SOURCES nuvra_chat_auth_controller.h nuvra_chat_auth_controller.cpp
  nuvra_chat_launched_runtime.h nuvra_chat_launched_runtime.cpp)
