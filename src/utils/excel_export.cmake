list(APPEND AREA_SOURCES
  nuvra_chat_excel_xml_export.h nuvra_chat_excel_xml_export.cpp
  nuvra_chat_share_service.h nuvra_chat_share_service.cpp)
