# Sound devices against a user-mode PulseAudio server with null sinks.
if(TARGET audio)
  phone_test(audio_e2e_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_pulse_test.cpp
    LIBS audio
    LABELS e2e)
  target_include_directories(audio_e2e_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/audio)
  # Real sound-server timing and the echo canceller's convergence.
  phone_realtime_tests(audio_e2e_test ".")
  # The canceller's convergence on a busy machine (its delay estimate follows
  # every stall of the sound server): nothing else runs beside it.
  phone_serial_tests(audio_e2e_test "EchoCanceller")
endif()
