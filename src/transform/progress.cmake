# Progress reports, the cancel poll and the machine-wide Lua lock.
bb_area(NAME bb_progress
  SOURCES progress.cpp lua_lock.cpp
  AREAS bb_platform bb_diag
  LIBS PkgConfig::LUA Threads::Threads rt)
