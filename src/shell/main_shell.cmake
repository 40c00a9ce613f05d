# The main window's content: chat column, top bar, yard, bottom bar and sheets.
list(APPEND AREA_SOURCES
  nuvra_chat_shell/chat_nav/nuvra_chat_chat_folding.h nuvra_chat_shell/chat_nav/nuvra_chat_chat_folding.cpp
  nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav_model.h nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav_model.cpp
  nuvra_chat_shell/chrome/nuvra_chat_top_app_bar_model.h nuvra_chat_shell/chrome/nuvra_chat_top_app_bar_model.cpp
  nuvra_chat_shell/chrome/nuvra_chat_yard_model.h nuvra_chat_shell/chrome/nuvra_chat_yard_model.cpp
  nuvra_chat_shell/chrome/nuvra_chat_filter_options.h nuvra_chat_shell/chrome/nuvra_chat_filter_options.cpp)
