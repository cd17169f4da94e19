# RTP payloads into the video depacketizers, frames through the packetizers.
phone_fuzzer(fuzz_video_depacketize SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_video_depacketize.cpp LIBS video
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_video_depacketize)
# Datagrams into a video engine's receive path, through to the decoders.
phone_fuzzer(fuzz_video_receive SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_video_receive.cpp LIBS video
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_video_receive)
