list(APPEND AREA_SOURCES
  nuvra_chat_hct.h nuvra_chat_hct.cpp
  nuvra_chat_status_colors.h nuvra_chat_status_colors.cpp
  nuvra_chat_app_theme.h nuvra_chat_app_theme.cpp
  nuvra_chat_icon_font.h nuvra_chat_icon_font.cpp
  nuvra_chat_theme_log.h
  nuvra_chat_app_singleton.h
  nuvra_chat_text_block.h nuvra_chat_text_block.cpp
  nuvra_chat_theme_controller.h nuvra_chat_theme_controller.cpp
  nuvra_chat_portal_appearance.h nuvra_chat_portal_appearance.cpp)
list(APPEND AREA_LIBS Qt6::DBus Freetype::Freetype)
