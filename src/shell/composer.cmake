# The message composer and the controllers it shares with the AI pane.
list(APPEND AREA_AREAS controller nav runtime)
list(APPEND AREA_SOURCES
  nuvra_chat_shell/composer/nuvra_chat_composer_handover.h
  nuvra_chat_shell/composer/nuvra_chat_composer_handover.cpp
  nuvra_chat_shell/composer/nuvra_chat_composer_rules.h
  nuvra_chat_shell/composer/nuvra_chat_composer_rules.cpp
  nuvra_chat_shell/composer/nuvra_chat_composer_files.h
  nuvra_chat_shell/composer/nuvra_chat_composer_files.cpp
  nuvra_chat_shell/composer/nuvra_chat_composer_views.h
  nuvra_chat_shell/composer/nuvra_chat_composer_views.cpp
  nuvra_chat_shell/composer/nuvra_chat_manual_composer.h
  nuvra_chat_shell/composer/nuvra_chat_manual_composer.cpp
  nuvra_chat_shell/composer/nuvra_chat_manual_composer_layout.cpp
  nuvra_chat_shell/composer/nuvra_chat_manual_composer_voice.cpp)
