# Audio processing per 10 ms frame, and one call-stream device period end to
# end (engine playout read, processing, microphone hand-over).
if(TARGET audio)
  phone_bench(audio_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_bench.cpp LIBS audio media)
endif()
