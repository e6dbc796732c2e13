bb_test(test_handover SOURCES image/test_handover.cpp image/test_preview.cpp LIBS JPEG::JPEG)
