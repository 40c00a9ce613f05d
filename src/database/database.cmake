list(APPEND AREA_SOURCES
  sqlite/nuvra_chat_sql_value.h sqlite/nuvra_chat_sql_value.cpp
  sqlite/nuvra_chat_sqlite.h sqlite/nuvra_chat_sqlite.cpp
  sqlite/nuvra_chat_sqlite_page_memory.h sqlite/nuvra_chat_sqlite_page_memory.cpp
  sqlite/nuvra_chat_typed_table.h sqlite/nuvra_chat_typed_table.cpp
  sqlite/nuvra_chat_typed_statements.h sqlite/nuvra_chat_typed_statements.cpp
  sqlite/nuvra_chat_db_session.h sqlite/nuvra_chat_db_session.cpp
  sqlite/nuvra_chat_db_server.h sqlite/nuvra_chat_db_server.cpp
  sqlite/nuvra_chat_db_client.h sqlite/nuvra_chat_db_client.cpp
  cache/nuvra_chat_cache_chat_tables.h cache/nuvra_chat_cache_chat_tables.cpp
  cache/nuvra_chat_cache_ai_tables.h cache/nuvra_chat_cache_ai_tables.cpp
  cache/nuvra_chat_cache_nav_tables.h cache/nuvra_chat_cache_nav_tables.cpp
  cache/nuvra_chat_cache_indexes.h cache/nuvra_chat_cache_indexes.cpp
  cache/nuvra_chat_cache_database.h cache/nuvra_chat_cache_database.cpp
  cache/nuvra_chat_cache_queries.h cache/nuvra_chat_cache_queries.cpp
  cache/nuvra_chat_cache_watch_streams.cpp cache/nuvra_chat_cache_head_views.cpp
  cache/nuvra_chat_cache_cross_reactions.cpp)
list(APPEND AREA_LIBS PkgConfig::SQLITE3)
