list(APPEND AREA_SOURCES
  nuvra_chat_sql_value.h nuvra_chat_sql_value.cpp
  nuvra_chat_sqlite.h nuvra_chat_sqlite.cpp
  nuvra_chat_typed_table.h nuvra_chat_typed_table.cpp
  nuvra_chat_typed_statements.h nuvra_chat_typed_statements.cpp
  nuvra_chat_db_session.h nuvra_chat_db_session.cpp
  nuvra_chat_db_server.h nuvra_chat_db_server.cpp
  nuvra_chat_db_client.h nuvra_chat_db_client.cpp
  nuvra_chat_cache_chat_tables.h nuvra_chat_cache_chat_tables.cpp
  nuvra_chat_cache_ai_tables.h nuvra_chat_cache_ai_tables.cpp
  nuvra_chat_cache_nav_tables.h nuvra_chat_cache_nav_tables.cpp
  nuvra_chat_cache_indexes.h nuvra_chat_cache_indexes.cpp
  nuvra_chat_cache_database.h nuvra_chat_cache_database.cpp
  nuvra_chat_cache_queries.h nuvra_chat_cache_queries.cpp
  nuvra_chat_cache_watch_streams.cpp nuvra_chat_cache_head_views.cpp)
list(APPEND AREA_LIBS PkgConfig::SQLITE3)
