list(APPEND AREA_SOURCES
  nuvra_chat_nav_enums.h nuvra_chat_nav_enums.cpp
  nuvra_chat_nav_context_window.h nuvra_chat_nav_context_window.cpp)
