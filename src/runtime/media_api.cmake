list(APPEND AREA_SOURCES nuvra_chat_media_data_api.h)
