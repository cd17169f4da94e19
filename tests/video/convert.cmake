phone_test(video_convert_test SOURCES convert_test.cpp LIBS video)
