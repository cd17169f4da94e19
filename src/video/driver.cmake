# The camera driver decodes MJPEG cameras with libturbojpeg.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
target_link_libraries(video PRIVATE PkgConfig::TURBOJPEG)
