# The message composer and the controllers it shares with the AI pane.
list(APPEND AREA_SOURCES
  nuvra_chat_shell/composer/nuvra_chat_composer_handover.h
  nuvra_chat_shell/composer/nuvra_chat_composer_handover.cpp)
