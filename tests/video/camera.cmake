phone_test(video_camera_test SOURCES camera_test.cpp LIBS video base)
