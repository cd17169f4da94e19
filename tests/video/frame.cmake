phone_test(video_frame_test SOURCES frame_test.cpp LIBS video)
