# The AI workbench beside the conversation: its logic (the pane controller,
# request assembly, the log, table reviews) and its views; and the composer
# hand-over controllers it shares with the message composer.
list(APPEND AREA_AREAS controller nav ai_cache routines)
list(APPEND AREA_SOURCES
  nuvra_chat_shell/workbench/nuvra_chat_ai_conversation.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_conversation.cpp
  nuvra_chat_shell/workbench/nuvra_chat_ai_request_builder.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_request_builder.cpp
  nuvra_chat_shell/workbench/nuvra_chat_ai_table_review.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_table_review.cpp
  nuvra_chat_shell/workbench/nuvra_chat_ai_markdown_tables.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_markdown_tables.cpp
  nuvra_chat_shell/workbench/nuvra_chat_ai_snapshot_text.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_snapshot_text.cpp
  nuvra_chat_shell/workbench/nuvra_chat_analysis_pane_controller.h
  nuvra_chat_shell/workbench/nuvra_chat_analysis_pane_controller.cpp
  nuvra_chat_shell/workbench/nuvra_chat_analysis_pane_log.cpp
  nuvra_chat_shell/workbench/nuvra_chat_analysis_pane_run.cpp
  nuvra_chat_shell/workbench/nuvra_chat_analysis_pane_tables.cpp
  nuvra_chat_shell/workbench/nuvra_chat_ai_pane_widgets.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_pane_widgets.cpp
  nuvra_chat_shell/workbench/nuvra_chat_ai_markdown_body.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_markdown_body.cpp
  nuvra_chat_shell/workbench/nuvra_chat_ai_table_proposal_card.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_table_proposal_card.cpp
  nuvra_chat_shell/workbench/nuvra_chat_ai_conversation_bubble.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_conversation_bubble.cpp
  nuvra_chat_shell/workbench/nuvra_chat_ai_conversation_view.h
  nuvra_chat_shell/workbench/nuvra_chat_ai_conversation_view.cpp
  nuvra_chat_shell/workbench/nuvra_chat_analysis_pane.h
  nuvra_chat_shell/workbench/nuvra_chat_analysis_pane.cpp)
