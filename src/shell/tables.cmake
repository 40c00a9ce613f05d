# Maintained-table views: the draft model, the flow-table layout and card,
# the inline grid editor and the editor page.
list(APPEND AREA_AREAS ai_cache utils)
list(APPEND AREA_SOURCES
  nuvra_chat_shell/tables/nuvra_chat_table_editor_draft.h
  nuvra_chat_shell/tables/nuvra_chat_table_editor_draft.cpp)
list(APPEND AREA_SOURCES
  nuvra_chat_shell/tables/nuvra_chat_flow_table_layout.h
  nuvra_chat_shell/tables/nuvra_chat_flow_table_layout.cpp
  nuvra_chat_shell/tables/nuvra_chat_flow_table_widgets.h
  nuvra_chat_shell/tables/nuvra_chat_flow_table_widgets.cpp
  nuvra_chat_shell/tables/nuvra_chat_maintained_table_card.h
  nuvra_chat_shell/tables/nuvra_chat_maintained_table_card.cpp)
list(APPEND AREA_SOURCES
  nuvra_chat_shell/tables/nuvra_chat_table_editor_controller.h
  nuvra_chat_shell/tables/nuvra_chat_table_editor_controller.cpp
  nuvra_chat_shell/tables/nuvra_chat_inline_grid_canvas.h
  nuvra_chat_shell/tables/nuvra_chat_inline_grid_canvas.cpp
  nuvra_chat_shell/tables/nuvra_chat_inline_grid_geometry.cpp
  nuvra_chat_shell/tables/nuvra_chat_grid_text_cache.h
  nuvra_chat_shell/tables/nuvra_chat_grid_text_cache.cpp
  nuvra_chat_shell/tables/nuvra_chat_table_inline_editor.h
  nuvra_chat_shell/tables/nuvra_chat_table_inline_editor.cpp
  nuvra_chat_shell/tables/nuvra_chat_table_editor_sheets.h
  nuvra_chat_shell/tables/nuvra_chat_table_editor_sheets.cpp
  nuvra_chat_shell/tables/nuvra_chat_table_editor_page.h
  nuvra_chat_shell/tables/nuvra_chat_table_editor_page.cpp
  nuvra_chat_shell/tables/nuvra_chat_table_editor_launcher.h
  nuvra_chat_shell/tables/nuvra_chat_table_editor_launcher.cpp)
