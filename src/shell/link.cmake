# The account and runtime panels of the WhatsApp link, over the link
# controller; the QR code is drawn from libqrencode's modules.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET GLOBAL libqrencode)
list(APPEND AREA_AREAS runtime controller)
list(APPEND AREA_LIBS PkgConfig::QRENCODE)
list(APPEND AREA_SOURCES
  nuvra_chat_shell/link/nuvra_chat_link_panel_model.h nuvra_chat_shell/link/nuvra_chat_link_panel_model.cpp
  nuvra_chat_shell/link/nuvra_chat_link_panel_parts.h nuvra_chat_shell/link/nuvra_chat_link_panel_parts.cpp
  nuvra_chat_shell/link/nuvra_chat_qr_code.h nuvra_chat_shell/link/nuvra_chat_qr_code.cpp
  nuvra_chat_shell/link/nuvra_chat_link_square.h nuvra_chat_shell/link/nuvra_chat_link_square.cpp
  nuvra_chat_shell/link/nuvra_chat_linked_device_steps.h nuvra_chat_shell/link/nuvra_chat_linked_device_steps.cpp
  nuvra_chat_shell/link/nuvra_chat_whatsapp_sign_in_panel.h nuvra_chat_shell/link/nuvra_chat_whatsapp_sign_in_panel.cpp
  nuvra_chat_shell/link/nuvra_chat_local_runtime_panel.h nuvra_chat_shell/link/nuvra_chat_local_runtime_panel.cpp)
