# The runtime hosted inside a web page, reached through a page bridge.
list(APPEND AREA_SOURCES browser/nuvra_chat_browser_runtime.h browser/nuvra_chat_browser_runtime.cpp)
