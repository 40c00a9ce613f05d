list(APPEND AREA_SOURCES
  nuvra_chat_file_chooser_folder.h nuvra_chat_file_chooser_folder.cpp
  nuvra_chat_window_keyboard.h nuvra_chat_window_keyboard.cpp)
