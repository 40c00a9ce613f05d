list(APPEND AREA_SOURCES
  nuvra_chat_ai_usage.h nuvra_chat_ai_usage.cpp
  nuvra_chat_table_proposal.h nuvra_chat_table_proposal.cpp
  nuvra_chat_table_evaluation.h nuvra_chat_table_evaluation.cpp)
