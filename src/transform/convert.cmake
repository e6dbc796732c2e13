# Colour-format conversions: grey, colour, fixed palette, black and white.
bb_area(NAME bb_convert
  SOURCES convert.cpp
  AREAS bb_image bb_colormath bb_platform bb_diag)
