# Voice capture, the WAV wrapper and the speech-to-text session.
list(APPEND AREA_SOURCES
  voice/nuvra_chat_voice_recorder.h voice/nuvra_chat_voice_recorder.cpp voice/nuvra_chat_pcm_sources.cpp
  voice/nuvra_chat_wav.h voice/nuvra_chat_wav.cpp
  voice/nuvra_chat_asr_session.h voice/nuvra_chat_asr_session.cpp)
list(APPEND AREA_AREAS config model)
list(APPEND AREA_LIBS Qt6::Multimedia Qt6::WebSockets QCoro6::WebSockets)
