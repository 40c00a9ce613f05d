list(APPEND AREA_SOURCES
  nuvra_chat_ai_usage.h nuvra_chat_ai_usage.cpp
  nuvra_chat_table_proposal.h nuvra_chat_table_proposal.cpp
  nuvra_chat_table_evaluation.h nuvra_chat_table_evaluation.cpp
  nuvra_chat_ai_records.h nuvra_chat_ai_records.cpp
  nuvra_chat_ai_reply_parser.h nuvra_chat_ai_reply_parser.cpp
  nuvra_chat_ai_prompt.h nuvra_chat_ai_prompt.cpp nuvra_chat_ai_prompt_lines.cpp)
