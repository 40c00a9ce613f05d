# The controls around the AI conversation: the context bar (message window,
# reply tone, table), the prompt composer and its dictation.
list(APPEND AREA_AREAS controller nav runtime)
list(APPEND AREA_SOURCES
  nuvra_chat_shell/workbench/nuvra_chat_analysis_pane_controls.cpp
  nuvra_chat_shell/workbench/nuvra_chat_ai_context_bar.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_context_bar.cpp
  nuvra_chat_shell/workbench/nuvra_chat_ai_prompt_voice.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_prompt_voice.cpp
  nuvra_chat_shell/workbench/nuvra_chat_ai_prompt_composer.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_prompt_composer.cpp)
