list(APPEND AREA_SOURCES
  nuvra_chat_routine_model.h nuvra_chat_routine_model.cpp
  nuvra_chat_routine_repository.h nuvra_chat_routine_repository.cpp
  nuvra_chat_routine_due_time.cpp nuvra_chat_routine_runs.cpp
  nuvra_chat_routine_notifications.h nuvra_chat_routine_notifications.cpp
  nuvra_chat_routine_runner.h nuvra_chat_routine_runner.cpp
  nuvra_chat_routine_pass.h nuvra_chat_routine_pass.cpp
  nuvra_chat_routine_background.h nuvra_chat_routine_background.cpp)
list(APPEND AREA_AREAS nav config controller)
list(APPEND AREA_LIBS Qt6::DBus QCoro6::DBus)
