# The AI pane's routine controls and routine form, the cloud account views
# with the session menu's handlers, and the AI usage display.
list(APPEND AREA_AREAS routines nav)
list(APPEND AREA_SOURCES
  nuvra_chat_shell/workbench/nuvra_chat_ai_routine_rules.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_routine_rules.cpp
  nuvra_chat_shell/workbench/nuvra_chat_ai_usage_rules.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_usage_rules.cpp
  nuvra_chat_shell/workbench/nuvra_chat_routine_settings_form.h
  nuvra_chat_shell/workbench/nuvra_chat_routine_settings_form.cpp
  nuvra_chat_shell/workbench/nuvra_chat_ai_routine_controls.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_routine_controls.cpp
  nuvra_chat_shell/workbench/nuvra_chat_ai_usage_view.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_usage_view.cpp
  nuvra_chat_shell/workbench/nuvra_chat_ai_account_controls.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_account_controls.cpp)
