list(APPEND AREA_AREAS theme)
list(APPEND AREA_SOURCES
  nuvra_chat_haptics.h nuvra_chat_haptics.cpp
  nuvra_chat_timer_source.h nuvra_chat_timer_source.cpp
  nuvra_chat_snack_bars.h nuvra_chat_snack_bars.cpp
  nuvra_chat_custom_snack_bar_overlay.h nuvra_chat_custom_snack_bar_overlay.cpp
  nuvra_chat_url_opener.h nuvra_chat_url_opener.cpp
  nuvra_chat_image_loader.h nuvra_chat_image_loader.cpp)
