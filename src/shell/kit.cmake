list(APPEND AREA_AREAS theme utils)
list(APPEND AREA_SOURCES
  nuvra_chat_shell/kit/nuvra_chat_themed_text.h nuvra_chat_shell/kit/nuvra_chat_themed_text.cpp
  nuvra_chat_shell/kit/nuvra_chat_operation_bar.h nuvra_chat_shell/kit/nuvra_chat_operation_bar.cpp
  nuvra_chat_shell/kit/nuvra_chat_app_action_button.h nuvra_chat_shell/kit/nuvra_chat_app_action_button.cpp
  nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h nuvra_chat_shell/kit/nuvra_chat_shared_small_views.cpp
  nuvra_chat_shell/kit/nuvra_chat_preview_editor_page_shell.h
  nuvra_chat_shell/kit/nuvra_chat_preview_editor_page_shell.cpp
  nuvra_chat_shell/kit/nuvra_chat_overlay_host.h nuvra_chat_shell/kit/nuvra_chat_overlay_host.cpp
  nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h nuvra_chat_shell/kit/nuvra_chat_unified_overlay.cpp
  nuvra_chat_shell/kit/nuvra_chat_swipe_back_gesture.h nuvra_chat_shell/kit/nuvra_chat_swipe_back_gesture.cpp
  nuvra_chat_shell/kit/nuvra_chat_interactive_swipe_back.h
  nuvra_chat_shell/kit/nuvra_chat_interactive_swipe_back.cpp
  nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h)
