# The main window's content: chat column, top bar, yard, bottom bar and sheets.
set(NUVRA_CHAT_WEBSITE_URL "https://nuvrad.com" CACHE STRING "Web site that serves the legal pages (/privacy, /tos)")
list(APPEND AREA_SOURCES
  nuvra_chat_shell/chat_nav/nuvra_chat_chat_folding.h nuvra_chat_shell/chat_nav/nuvra_chat_chat_folding.cpp
  nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav_model.h nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav_model.cpp
  nuvra_chat_shell/chat_nav/nuvra_chat_contact_avatar.h nuvra_chat_shell/chat_nav/nuvra_chat_contact_avatar.cpp
  nuvra_chat_shell/chat_nav/nuvra_chat_centered_reverse_list.h
  nuvra_chat_shell/chat_nav/nuvra_chat_centered_reverse_list.cpp
  nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav_row.h nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav_row.cpp
  nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav.h nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav.cpp
  nuvra_chat_shell/chrome/nuvra_chat_shell_log.h
  nuvra_chat_shell/chrome/nuvra_chat_shell_controllers.h nuvra_chat_shell/chrome/nuvra_chat_shell_controllers.cpp
  nuvra_chat_shell/chrome/nuvra_chat_top_app_bar_model.h nuvra_chat_shell/chrome/nuvra_chat_top_app_bar_model.cpp
  nuvra_chat_shell/chrome/nuvra_chat_top_app_bar.h nuvra_chat_shell/chrome/nuvra_chat_top_app_bar.cpp
  nuvra_chat_shell/chrome/nuvra_chat_yard_model.h nuvra_chat_shell/chrome/nuvra_chat_yard_model.cpp
  nuvra_chat_shell/chrome/nuvra_chat_yard.h nuvra_chat_shell/chrome/nuvra_chat_yard.cpp
  nuvra_chat_shell/chrome/nuvra_chat_yard_layout_dialogs.h
  nuvra_chat_shell/chrome/nuvra_chat_yard_layout_dialogs.cpp
  nuvra_chat_shell/chrome/nuvra_chat_filter_options.h nuvra_chat_shell/chrome/nuvra_chat_filter_options.cpp
  nuvra_chat_shell/chrome/nuvra_chat_filter_sheets.h nuvra_chat_shell/chrome/nuvra_chat_filter_sheets.cpp
  nuvra_chat_shell/chrome/nuvra_chat_account_sheets.h nuvra_chat_shell/chrome/nuvra_chat_account_sheets.cpp
  nuvra_chat_shell/chrome/nuvra_chat_bottom_operation_bar.h
  nuvra_chat_shell/chrome/nuvra_chat_bottom_operation_bar.cpp
  nuvra_chat_shell/chrome/nuvra_chat_shell_frame.h nuvra_chat_shell/chrome/nuvra_chat_shell_frame.cpp)
# Only the file that reads it is rebuilt when the setting changes.
set_source_files_properties(nuvra_chat_shell/chrome/nuvra_chat_account_sheets.cpp PROPERTIES COMPILE_DEFINITIONS
  "NUVRA_CHAT_WEBSITE_URL=\"${NUVRA_CHAT_WEBSITE_URL}\"")
