# The codec agreement reads and writes the media module's SDP records.
target_link_libraries(video PUBLIC media)
