list(APPEND AREA_SOURCES
  nuvra_chat_effective_nav.h nuvra_chat_effective_nav.cpp
  nuvra_chat_nav_repository.h nuvra_chat_nav_repository.cpp
  nuvra_chat_nav_workbench.cpp nuvra_chat_nav_usage.cpp)
