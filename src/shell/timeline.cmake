# The conversation view: rows, bubbles, markdown bodies and the pane.
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET GLOBAL md4c)
list(APPEND AREA_AREAS utils nav)
list(APPEND AREA_LIBS PkgConfig::MD4C)
list(APPEND AREA_SOURCES
  nuvra_chat_shell/timeline/nuvra_chat_timeline_rows.h nuvra_chat_shell/timeline/nuvra_chat_timeline_rows.cpp
  nuvra_chat_shell/timeline/nuvra_chat_chat_messages_scope.h
  nuvra_chat_shell/timeline/nuvra_chat_chat_messages_scope.cpp)
list(APPEND AREA_SOURCES nuvra_chat_shell/nuvra_chat_virtual_list.h nuvra_chat_shell/nuvra_chat_virtual_list.cpp)
list(APPEND AREA_SOURCES
  nuvra_chat_shell/timeline/nuvra_chat_message_texts.h nuvra_chat_shell/timeline/nuvra_chat_message_texts.cpp
  nuvra_chat_shell/timeline/nuvra_chat_message_location.h nuvra_chat_shell/timeline/nuvra_chat_message_location.cpp
  nuvra_chat_shell/timeline/nuvra_chat_message_timeline_model.h
  nuvra_chat_shell/timeline/nuvra_chat_message_timeline_model.cpp)
list(APPEND AREA_SOURCES
  nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.cpp
  nuvra_chat_shell/timeline/nuvra_chat_message_markdown_document.h
  nuvra_chat_shell/timeline/nuvra_chat_message_markdown_document.cpp
  nuvra_chat_shell/timeline/nuvra_chat_bubble_text.h nuvra_chat_shell/timeline/nuvra_chat_bubble_text.cpp
  nuvra_chat_shell/timeline/nuvra_chat_bubble_layout.h nuvra_chat_shell/timeline/nuvra_chat_bubble_layout.cpp
  nuvra_chat_shell/timeline/nuvra_chat_message_row_layout.h
  nuvra_chat_shell/timeline/nuvra_chat_message_row_layout.cpp
  nuvra_chat_shell/timeline/nuvra_chat_selectable_content.h
  nuvra_chat_shell/timeline/nuvra_chat_selectable_content.cpp
  nuvra_chat_shell/timeline/nuvra_chat_message_row_widget.h
  nuvra_chat_shell/timeline/nuvra_chat_message_row_widget.cpp
  nuvra_chat_shell/timeline/nuvra_chat_message_timeline_list.h
  nuvra_chat_shell/timeline/nuvra_chat_message_timeline_list.cpp
  nuvra_chat_shell/timeline/nuvra_chat_message_timeline_cursor.cpp)
list(APPEND AREA_SOURCES
  nuvra_chat_shell/timeline/nuvra_chat_message_timeline.h nuvra_chat_shell/timeline/nuvra_chat_message_timeline.cpp)
list(APPEND AREA_SOURCES
  nuvra_chat_shell/timeline/nuvra_chat_reaction_details.h nuvra_chat_shell/timeline/nuvra_chat_reaction_details.cpp)
# The pane's binding to the data controller and the navigation repository.
list(APPEND AREA_AREAS controller)
list(APPEND AREA_SOURCES
  nuvra_chat_shell/timeline/nuvra_chat_message_timeline_binding.h
  nuvra_chat_shell/timeline/nuvra_chat_message_timeline_binding.cpp)
