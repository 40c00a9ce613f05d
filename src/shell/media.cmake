# Media of the conversation: image, sticker, burst, video, audio and file
# bubbles, the media viewer with the zoomable image and the video player, the
# PDF preview. The app never opens a PDF itself: its renderer process
# (runner/nuvra_chat_pdf_renderer_main.cpp) does, so nothing here links Qt Pdf.
list(APPEND AREA_AREAS controller runtime)
list(APPEND AREA_LIBS Qt6::Multimedia OpenSSL::Crypto)
list(APPEND AREA_SOURCES
  nuvra_chat_shell/media/nuvra_chat_media_slot.h
  nuvra_chat_shell/media/nuvra_chat_media_rules.h nuvra_chat_shell/media/nuvra_chat_media_rules.cpp
  nuvra_chat_shell/media/nuvra_chat_media_bubble_layout.h
  nuvra_chat_shell/media/nuvra_chat_media_bubble_layout.cpp
  nuvra_chat_shell/media/nuvra_chat_media_addresses.h nuvra_chat_shell/media/nuvra_chat_media_addresses.cpp
  nuvra_chat_shell/media/nuvra_chat_media_files.h nuvra_chat_shell/media/nuvra_chat_media_files.cpp
  nuvra_chat_shell/media/nuvra_chat_media_spool.h nuvra_chat_shell/media/nuvra_chat_media_spool.cpp
  nuvra_chat_shell/media/nuvra_chat_media_stream.h nuvra_chat_shell/media/nuvra_chat_media_stream_p.h
  nuvra_chat_shell/media/nuvra_chat_media_stream.cpp
  nuvra_chat_shell/media/nuvra_chat_threaded_player.h nuvra_chat_shell/media/nuvra_chat_threaded_player_p.h
  nuvra_chat_shell/media/nuvra_chat_threaded_player.cpp
  nuvra_chat_shell/media/nuvra_chat_media_bubble_view.h nuvra_chat_shell/media/nuvra_chat_media_bubble_view.cpp
  nuvra_chat_shell/media/nuvra_chat_audio_bubble.h nuvra_chat_shell/media/nuvra_chat_audio_bubble.cpp
  nuvra_chat_shell/media/nuvra_chat_media_viewer.h nuvra_chat_shell/media/nuvra_chat_media_viewer.cpp
  nuvra_chat_shell/media/nuvra_chat_zoomable_image.h nuvra_chat_shell/media/nuvra_chat_zoomable_image.cpp
  nuvra_chat_shell/media/nuvra_chat_video_player.h nuvra_chat_shell/media/nuvra_chat_video_player.cpp
  nuvra_chat_shell/media/nuvra_chat_pdf_render_protocol.h nuvra_chat_shell/media/nuvra_chat_pdf_render_protocol.cpp
  nuvra_chat_shell/media/nuvra_chat_pdf_renderer.h nuvra_chat_shell/media/nuvra_chat_pdf_renderer.cpp
  nuvra_chat_shell/media/nuvra_chat_pdf_pages_view.h nuvra_chat_shell/media/nuvra_chat_pdf_pages_view.cpp
  nuvra_chat_shell/media/nuvra_chat_pdf_preview.h nuvra_chat_shell/media/nuvra_chat_pdf_preview.cpp)
