pkg_check_modules(TURBOJPEG_TEST REQUIRED IMPORTED_TARGET libturbojpeg)
phone_test(video_driver_test SOURCES driver_test.cpp LIBS video PkgConfig::TURBOJPEG_TEST)
