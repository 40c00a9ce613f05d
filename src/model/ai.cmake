list(APPEND AREA_SOURCES
  ai/nuvra_chat_ai_usage.h ai/nuvra_chat_ai_usage.cpp
  ai/nuvra_chat_table_proposal.h ai/nuvra_chat_table_proposal.cpp
  ai/nuvra_chat_table_evaluation.h ai/nuvra_chat_table_evaluation.cpp
  ai/nuvra_chat_ai_records.h ai/nuvra_chat_ai_records.cpp
  ai/nuvra_chat_ai_reply_parser.h ai/nuvra_chat_ai_reply_parser.cpp
  ai/nuvra_chat_ai_prompt.h ai/nuvra_chat_ai_prompt.cpp ai/nuvra_chat_ai_prompt_lines.cpp)
