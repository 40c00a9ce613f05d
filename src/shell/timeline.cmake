# The conversation view: rows, bubbles, markdown bodies and the pane.
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET GLOBAL md4c)
list(APPEND AREA_AREAS utils)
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
