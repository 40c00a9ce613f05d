list(APPEND AREA_SOURCES
  nuvra_chat_routine_model.h nuvra_chat_routine_model.cpp
  nuvra_chat_routine_repository.h nuvra_chat_routine_repository.cpp
  nuvra_chat_routine_due_time.cpp nuvra_chat_routine_runs.cpp)
